// v6tunnel-up: keeps the tunnel of one profile up without a window, for a router, a server or
// a service manager. The window's session controller does the talking; this program
// reconnects after failures and network changes, logs to standard error and reports its
// state to `v6tunnel-up --status` and to systemd.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "config/plinmisc.h"
#include "config/sys_log.h"
#include "config/windosex.h"
#include "crypto/encrypt.h"
#include "headless/command_line.h"
#include "headless/log.h"
#include "headless/state_file.h"
#include "headless/tunnel_keeper.h"
#include "net/sockfile.h"
#include "platform/netlink_watch.h"
#include "platform/service.h"
#include "platform/systemd/notify.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/WinsockExt.h"
#include "tunnel/tunnel_serv2.h"

namespace {

using namespace v6tunnel;

constexpr char kProgram[] = "v6tunnel-up";
constexpr char kUsage[] =
    "[-v] NAME | [-v] -p FILE | --status NAME | --status -p FILE | --scramble";
constexpr int kExitNotRunning = 3;  // --status: no running client for the profile
constexpr int kExitConfig = 78;     // the profile cannot be used (the unit does not restart)

void SockfileWarning(std::string_view text, std::string_view caption) {
  HeadlessLog(TLogLevel::Error, std::string(caption) + ": " + std::string(text));
}

int Scramble() {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::fprintf(stderr, "%s: --scramble: no password on standard input (one line)\n", kProgram);
    return 1;
  }
  std::printf("%s\n", std::string(v6tunnel::Scramble(ShortString(password)).view()).c_str());
  return 0;
}

int Status(const TCommandLine& cl) {
  const std::string path = StateFilePath(platform::RuntimeBaseDirectory(), cl.name);
  TTunnelState state;
  if (!ReadStateFile(path, state)) {
    std::printf("%s: not running (no state in %s)\n", cl.name.c_str(), path.c_str());
    return kExitNotRunning;
  }
  const bool running = platform::ProcessExists(state.pid);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::printf("%s", StatusReport(state, running, now).c_str());
  return running ? 0 : kExitNotRunning;
}

int Run(const TCommandLine& cl) {
  platform::BlockServiceSignals();  // before any thread starts: the keeper waits for them
  SetHeadlessLogDebug(cl.verbose);

  static LinuxStack stack;  // destroyed at exit: removes any interface still present
  stack.SetNotice([](const std::string& note) { HeadlessLog(TLogLevel::Notice, note); });
  SelectStack(&stack);

  TKeeperHooks hooks;
  hooks.figures = [](const TIPv6Tunnel& t, TTunnelState& s) {
    const auto path = stack.Stats(t.InterfaceId);
    s.packetsSent = path.sent;
    s.packetsReceived = path.received;
    s.packetsDropped = path.dropped;
    platform::LinkCounters c{};
    if (platform::LinkGetCounters(t.InterfaceId, &c) == 0) {
      s.bytesSent = c.txBytes;      // into the tunnel
      s.bytesReceived = c.rxBytes;  // out of it
    }
    // The kernel path's packets pass the device's own figures by.
    s.bytesSent += path.kernelSentBytes;
    s.bytesReceived += path.kernelReceivedBytes;
    s.interfaceName = stack.KernelName(t.InterfaceId);
  };
  hooks.ready = [](const std::string& status) { platform::NotifyReady(status); };
  hooks.status = [](const std::string& status) { platform::NotifyStatus(status); };
  hooks.stopping = [] { platform::NotifyStopping(); };
  hooks.datapath = [](const std::string& text) {
    LinuxStack::Datapath d = LinuxStack::Datapath::kAuto;
    if (!text.empty()) LinuxStack::ParseDatapath(text, &d);  // the profile checked it
    stack.SetDatapath(d);
  };
  TTunnelKeeper keeper(cl.profilePath, StateFilePath(platform::RuntimeBaseDirectory(), cl.name),
                       hooks);
  keeper.WatchSignals();  // a stop ends the start-up too, wherever it waits
  InitWinDosEx();
  InitSockfile();
  InitPlinMisc();
  InitSysLog();
  InitTunnelServ2();
  SetSockfileMessageBox(SockfileWarning);
  std::string error;
  if (!keeper.LoadFirstProfile(error)) {
    HeadlessLog(TLogLevel::Error, error);
    return kExitConfig;
  }
  int rc = keeper.Run();
  SetSockfileMessageBox(nullptr);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const TCommandLine cl = ParseCommandLine(args);
  switch (cl.action) {
    case TCommandLine::kHelp:
      std::printf("%s", UsageText().c_str());
      return 0;
    case TCommandLine::kVersion:
      return cli::PrintVersion(kProgram);
    case TCommandLine::kUsageError:
      return cli::Refuse(kProgram, cl.error, kUsage);
    case TCommandLine::kScramble:
      return Scramble();
    case TCommandLine::kStatus:
      return Status(cl);
    case TCommandLine::kRun:
      return Run(cl);
  }
  return cli::Refuse(kProgram, "no action", kUsage);
}
