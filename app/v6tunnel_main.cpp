// v6tunnel: the IPv6-over-IPv4 tunnel client. Initialises every module once in dependency
// order, runs the one window until it closes, and ends; the connection opener's exit hook
// releases the socket library after main() returns.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/auth_obj.h"
#include "auth/authrad.h"
#include "auth/authtext.h"
#include "client/window_main.h"
#include "command_line.h"
#include "config/plinmisc.h"
#include "config/sys_log.h"
#include "config/windosex.h"
#include "console/qt/QtConsoleHost.h"
#include "net/sockfile.h"
#include "platform/install_layout.h"
#include "tunnel/WinsockExt.h"
#include "tunnel/tunnel_serv2.h"

namespace {

using namespace v6tunnel;

// The modules' start-up, in dependency order. Modules without start-up work are not listed.
void InitModules() {
  SelectStack(&TunnelBackend());  // the stack extension bindings
  InitWinDosEx();                 // the program's own file name
  InitSockfile();                 // installs the exit hook that releases the socket library
  InitWinCrt();                   // std::cin/std::cout bound to the console (no window yet)
  InitAuthRad();                  // AuthRad
  InitAuthText();                 // AuthText
  InitAuthObj();                  // Authentication and AuthList
  InitPlinMisc();                 // the path of plindor.ini
  InitSysLog();                   // the syslog collector from plindor.ini
  InitTunnelServ2();              // the tunnel table and its lock
}

constexpr const char* kProgram = "v6tunnel";
constexpr const char* kUsage = "[--help] [--version] [Qt options such as -platform NAME]";

int PrintHelp() {
  std::printf(
      "Usage: %s %s\n"
      "The v6tunnel IPv6-over-IPv4 tunnel client: a window that signs in to a tunnel server\n"
      "and brings up the tunnel. It needs CAP_NET_ADMIN and CAP_NET_RAW (see v6tunnel(1)).\n"
      "Files: plindor.ini in %s.\n"
      "\n"
      "  -h, --help     print this help and exit\n"
      "      --version  print the version and exit\n"
      "\n"
      "Qt's own options (-platform, -display, -style, ...) are passed to Qt.\n",
      kProgram, kUsage,
      platform::RunningInstalled() ? platform::InstalledConfigDirectory().c_str()
                                   : "the program's directory");
  return 0;
}

// Qt's own options (QGuiApplication, QApplication, the xcb platform), with one or two dashes.
bool QtOption(std::string_view arg, bool& takesValue) {
  static constexpr std::string_view kWithValue[] = {"platform",
                                                    "platformpluginpath",
                                                    "platformtheme",
                                                    "plugin",
                                                    "qwindowgeometry",
                                                    "qwindowicon",
                                                    "qwindowtitle",
                                                    "session",
                                                    "style",
                                                    "stylesheet",
                                                    "display",
                                                    "geometry",
                                                    "title",
                                                    "name",
                                                    "visual",
                                                    "ncols",
                                                    "cmap",
                                                    "fn",
                                                    "font",
                                                    "bg",
                                                    "background",
                                                    "fg",
                                                    "foreground",
                                                    "btn",
                                                    "button",
                                                    "im",
                                                    "inputstyle"};
  static constexpr std::string_view kFlags[] = {"reverse", "widgetcount", "nograb", "dograb",
                                                "sync"};
  if (arg.size() < 2 || arg[0] != '-') return false;
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  const std::size_t eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  if (name == "qmljsdebugger" && eq != std::string_view::npos) return takesValue = false, true;
  for (std::string_view o : kWithValue)
    if (name == o) return takesValue = eq == std::string_view::npos, true;
  for (std::string_view o : kFlags)
    if (name == o && eq == std::string_view::npos) return takesValue = false, true;
  return false;
}

// Before any module starts: --help, --version, and the refusal of anything Qt does not take.
// -1 to run; otherwise the exit status.
int ParseArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!std::strcmp(arg, "-h") || !std::strcmp(arg, "--help")) return PrintHelp();
    if (!std::strcmp(arg, "--version")) return cli::PrintVersion(kProgram);
    bool takesValue = false;
    if (!QtOption(arg, takesValue)) return cli::RefuseArgument(kProgram, arg, kUsage);
    if (takesValue && ++i >= argc)
      return cli::Refuse(kProgram, std::string("option '") + arg + "' needs a value", kUsage);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = ParseArguments(argc, argv); status >= 0) return status;
  InitModules();
  return RunWindow(argc, argv);
}
