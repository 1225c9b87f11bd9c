// v6tunneld: the tunnel server. Runs in the foreground; its log goes to standard error and to
// syslog; SIGTERM or SIGINT stops it, removing every tunnel. Settings: section
// "tunnel-server" of plindor.ini in the program's file directory (beside the program in a
// build tree, /etc/v6tunnel once installed, or the one -c names). Under systemd (Type=notify)
// it reports readiness and the session count.
#include <cstdio>
#include <cstring>
#include <string>

#include "auth/auth_obj.h"
#include "auth/authrad.h"
#include "auth/authtext.h"
#include "command_line.h"
#include "config/plinmisc.h"
#include "config/sys_log.h"
#include "config/windosex.h"
#include "net/sockfile.h"
#include "platform/install_layout.h"
#include "server/server_main.h"
#include "tunnel/tunnel_serv2.h"

using namespace v6tunnel;

namespace {

constexpr const char* kProgram = "v6tunneld";
constexpr const char* kUsage = "[-c DIR] [--check] [--status] [--foreground] [--help] [--version]";

int PrintHelp() {
  std::printf(
      "Usage: %s %s\n"
      "The v6tunnel IPv6-over-IPv4 tunnel server: signs clients in over TCP (port 20200 by\n"
      "default) and builds a tunnel for each. Settings: section [tunnel-server] of plindor.ini;\n"
      "users: access.inf or the RADIUS servers of section [radius].\n"
      "\n"
      "  -c, --config-dir DIR  read plindor.ini and access.inf from DIR (default: %s)\n"
      "      --check           read and check plindor.ini and access.inf, print what would be\n"
      "                        served, and exit (status 0 when sound, 1 when not)\n"
      "      --status          list the running server's sessions (through its status socket,\n"
      "                        for root or the server's account) and exit\n"
      "      --foreground      run in the foreground, logging to standard error (the default)\n"
      "  -h, --help            print this help and exit\n"
      "      --version         print the version and exit\n"
      "\n"
      "SIGTERM or SIGINT stops the server, removing every tunnel. See v6tunneld(8).\n",
      kProgram, kUsage,
      platform::RunningInstalled() ? platform::InstalledConfigDirectory().c_str()
                                   : "beside the program");
  return 0;
}

// 0 to run; otherwise the exit status (help, version, refusal).
int ParseArguments(int argc, char** argv, TServerOptions& options, bool& exit) {
  exit = true;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!std::strcmp(arg, "-h") || !std::strcmp(arg, "--help")) return PrintHelp();
    if (!std::strcmp(arg, "--version")) return cli::PrintVersion(kProgram);
    if (!std::strcmp(arg, "--check")) {
      options.check = true;
    } else if (!std::strcmp(arg, "--status")) {
      options.status = true;
    } else if (!std::strcmp(arg, "--foreground")) {
      // the one mode
    } else if (!std::strcmp(arg, "-c") || !std::strcmp(arg, "--config-dir")) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0')
        return cli::Refuse(kProgram, std::string("option '") + arg + "' needs a directory", kUsage);
      platform::SetProgramFilesDirectory(argv[++i]);
    } else if (!std::strncmp(arg, "--config-dir=", 13) && arg[13] != '\0') {
      platform::SetProgramFilesDirectory(arg + 13);
    } else {
      return cli::RefuseArgument(kProgram, arg, kUsage);
    }
  }
  exit = false;
  return 0;
}

void InitModules() {
  InitSockfile();
  InitWinDosEx();
  InitAuthRad();
  InitAuthText();
  InitAuthObj();
  InitPlinMisc();
  InitSysLog();
  InitTunnelServ2();
  StartSockets();  // the syslog sender needs the socket library
}

}  // namespace

int main(int argc, char** argv) {
  TServerOptions options;
  bool exit = false;
  int status = ParseArguments(argc, argv, options, exit);
  if (exit) return status;

  InitModules();
  return RunServer(options);
}
