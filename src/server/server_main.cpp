// v6tunneld's start-up: settings, stack, server, privileges and the service manager's notices.
#include "server/server_main.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_obj.h"
#include "auth/authrad.h"
#include "auth/authtext.h"
#include "auth/radclnt.h"
#include "config/plinmisc.h"
#include "config/windosex.h"
#include "platform/daemon.h"
#include "platform/systemd/notify.h"
#include "server/server_log.h"
#include "server/server_tls.h"
#include "server/settings_check.h"
#include "server/startup_checks.h"
#include "server/status_service.h"
#include "server/tunnel_server.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/SharedStack.h"
#include "tunnel/SimulatedStack.h"
#include "tunnel/tunnel_serv2.h"

namespace v6tunnel {
namespace {

constexpr const char* kProgram = "v6tunneld";
constexpr const char* kDefaultStatusSocket = "/run/v6tunneld/v6tunneld.sock";

// The shared engine's route to the pool is refused when one exists already.
std::string PoolRoutedText(const TServerConfig& config) {
  const std::string pool =
      IPv6ToText(config.poolPrefix.bytes).str() + "/" + std::to_string(config.poolLength);
  return "cannot route the pool " + pool + " into the tunnel device: it is routed on this " +
         "host already (another v6tunneld? see ip -6 route show " + pool +
         "); give each server a pool of its own";
}

std::string PrefixPoolRoutedText(const TServerConfig& config) {
  const std::string pool =
      IPv6ToText(config.prefixPool.bytes).str() + "/" + std::to_string(config.prefixPoolLength);
  return "cannot route the prefix pool " + pool + " into the tunnel device: it is routed on " +
         "this host already (see ip -6 route show " + pool + ")";
}

// "status": the path of the status socket ("none": no socket).
std::string StatusSocketPath() {
  return std::string(ReadConfigString("tunnel-server", "status", kDefaultStatusSocket).view());
}

// --status: prints the running server's sessions.
int PrintStatus() {
  const std::string path = StatusSocketPath();
  if (path == "none") {
    std::fprintf(stderr, "%s: the status socket is switched off (status=none)\n", kProgram);
    return 1;
  }
  std::string text, error;
  if (!QueryStatus(path, text, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

// The status text of the running server.
std::string StatusReport(const TTunnelServer& server, const std::string& stackName,
                         SharedStack* shared, LinuxStack* perSession) {
  std::vector<TStatusRow> rows;
  for (const auto& s : server.Status()) {
    TStatusRow row;
    row.user = s.user;
    row.client = s.peerText;
    row.clientV6 = IPv6ToText(s.clientV6.bytes).str();
    row.transport = "6in4";
    row.since = s.since;
    row.prefix = s.prefix;
    SharedStack::SessionInfo info;
    if (shared && shared->Session(s.iface, &info)) {
      if (info.udp) {
        const std::uint16_t port =
            static_cast<std::uint16_t>((info.udpPort >> 8) | (info.udpPort << 8));
        row.transport = "udp";
        row.client = IPv4ToText(info.udpV4).str() + ":" + std::to_string(port);
      }
      row.counted = row.bytesCounted = true;
      row.packetsIn = info.packetsIn;
      row.bytesIn = info.bytesIn;
      row.packetsOut = info.packetsOut;
      row.bytesOut = info.bytesOut;
      row.dropped = info.dropped;
    } else if (perSession) {
      LinuxStack::PathStats stats = perSession->Stats(s.iface);
      row.counted = true;
      row.packetsIn = stats.received;
      row.packetsOut = stats.sent;
      row.dropped = stats.dropped;
    }
    rows.push_back(std::move(row));
  }
  std::string summary = std::to_string(rows.size()) +
                        (rows.size() == 1 ? " session" : " sessions") + ", stack " + stackName;
  if (shared) {
    SharedStack::EngineStats e = shared->Stats();
    summary += " (device " + shared->DeviceName() + ", " + std::to_string(e.workers) +
               " workers, " + (e.kernel ? "kernel path" : "user-space path") +
               "; dropped from unknown senders " + std::to_string(e.unknownSender) +
               ", to no session " + std::to_string(e.noSession) + ", refused by the network " +
               std::to_string(e.sendErrors) + ")";
  }
  return FormatStatus(summary, rows);
}

}  // namespace

int RunServer(const TServerOptions& options) {
  // The file is judged before it is read: the reader takes a file it cannot open for none.
  const TSettingsFile settings = ReviewSettingsFile(ConfigPath().str());
  if (settings.error && !options.status) {
    ServerLog(LogLevel::Error,
              SettingsReadError(ConfigPath().str(), settings.error, options.check));
    return options.check ? 1 : 2;
  }
  TServerConfig config;
  std::string error;
  if (!LoadServerConfig(config, error)) {
    ServerLog(LogLevel::Error, ConfigPath().str() + ": section [tunnel-server]: " + error);
    return options.check ? 1 : 2;
  }
  // "stack": linux (the default: every tunnel in one shared engine; "shared" says the same),
  // per-session (a kernel interface per tunnel) or simulated, which builds no interfaces (load
  // tests).
  std::string stackName(ReadConfigString("tunnel-server", "stack", "linux").view());
  if (stackName != "linux" && stackName != "shared" && stackName != "per-session" &&
      stackName != "simulated") {
    ServerLog(LogLevel::Error, "\"stack\" must be linux, shared, per-session or simulated, not \"" +
                                   stackName + "\"");
    return options.check ? 1 : 2;
  }
  // "datapath": where the shared engine carries packets: auto (the default: in the kernel where
  // CAP_BPF allows, else in user space, saying why), kernel (refuses to start without it) or
  // user. The per-session stack carries in user space.
  const std::string datapathName(ReadConfigString("tunnel-server", "datapath", "auto").view());
  LinuxStack::Datapath datapath = LinuxStack::Datapath::kAuto;
  if (!LinuxStack::ParseDatapath(datapathName, &datapath)) {
    ServerLog(LogLevel::Error,
              "\"datapath\" must be auto, kernel or user, not \"" + datapathName + "\"");
    return options.check ? 1 : 2;
  }
  if (options.check) return RunCheck({config, stackName, datapathName, settings});
  if (options.status) return PrintStatus();
  if (settings.missing)
    ServerLog(LogLevel::Notice, ConfigPath().str() + " is missing: every setting is its default");
  for (const std::string& finding : settings.findings) ServerLog(LogLevel::Warning, finding);

  TAuthentication* auth = config.auth == TAuthMethod::Radius
                              ? static_cast<TAuthentication*>(AuthRad())
                              : static_cast<TAuthentication*>(AuthText());
  std::string users;
  std::vector<std::string> userFindings;
  const bool usersOk = DescribeAuth(config, users, &userFindings);
  ServerLog(usersOk ? LogLevel::Info : LogLevel::Warning, users);
  for (const std::string& finding : userFindings) ServerLog(LogLevel::Warning, finding);
  std::unique_ptr<WinsockExt> stack;
  SharedStack* shared = nullptr;
  if (stackName == "linux" || stackName == "shared") {
    auto engine = std::make_unique<SharedStack>(config.poolPrefix.bytes, config.poolLength);
    if (config.prefixPoolLength > 0)
      engine->SetRoutedPool(config.prefixPool.bytes, config.prefixPoolLength);
    engine->SetDatapath(
        datapath, static_cast<std::uint32_t>(config.maxSessions > 0 ? config.maxSessions : 1));
    shared = engine.get();
    stack = std::move(engine);
  } else if (stackName == "per-session") {
    auto linux = std::make_unique<LinuxStack>();
    // Each tunnel's programs would add one more on the outer device's ingress, run for every
    // packet: the server's tunnels stay in user space.
    linux->SetDatapath(LinuxStack::Datapath::kUser);
    stack = std::move(linux);
  } else {
    stack = std::make_unique<SimulatedStack>();
  }
  TLoggedStack logged(*stack);
  SelectStack(&logged);
  SetTunnelLogging(true);
  platform::RaiseDescriptorLimit();
  platform::InstallStopSignals();

  int rc = 0;
  {
    // The RADIUS method takes sign-ins side by side and gives up its waits at the stop.
    bool radius = config.auth == TAuthMethod::Radius;
    TTunnelServer server(
        config, *auth, radius,
        radius ? std::function<void()>([] { RadiusAbandon(); }) : std::function<void()>());
    if (auto* linux = dynamic_cast<LinuxStack*>(stack.get())) {
      linux->UseLinkGroup();
      server.SetBulkTeardown([linux] { return linux->RemoveAllInterfaces(); });
      // Every session's tunnel end can join the server's one UDP socket (the simulated stack
      // builds no data path, so nothing is offered with it).
      if (config.udp) {
        linux->UseUdpHub(&server.Hub());
        server.SetUdpJoin([linux](std::int32_t iface, const std::uint8_t token[8]) {
          return linux->JoinUdpHub(iface, token);
        });
      }
    }
    if (shared && config.udp) {
      shared->UseUdpHub(&server.Hub());
      server.SetUdpJoin([shared](std::int32_t iface, const std::uint8_t token[8]) {
        return shared->JoinUdpHub(iface, token);
      });
    }
    // Bind as root, then give root up before listening; the checks run with the rights the
    // server keeps.
    // The status socket is made as root too, handed to the account the server runs as.
    TStatusService status([&] {
      return StatusReport(server, stackName, shared, dynamic_cast<LinuxStack*>(stack.get()));
    });
    const std::string statusPath = StatusSocketPath();
    bool statusOpen = false;
    if (statusPath != "none") {
      unsigned uid = 0, gid = 0;
      const bool handOver = ServiceAccountIds(config, uid, gid);
      statusOpen = status.Open(statusPath, handOver ? static_cast<int>(uid) : -1,
                               handOver ? static_cast<int>(gid) : -1, error);
      if (!statusOpen) ServerLog(LogLevel::Warning, error + "; --status will not answer");
    }
    std::string note;
    // The certificate's files are read as root, before it is given up.
    if (!OfferServerTls(server, config, ProgramDirectory().str())) {
      rc = 1;
    } else if (!server.Bind(error)) {
      ServerLog(LogLevel::Error, error);
      rc = 1;
    } else if (!SwitchToServiceAccount(config, note,
                                       shared && datapath != LinuxStack::Datapath::kUser)) {
      ServerLog(LogLevel::Error, note);
      rc = 1;
    } else {
      if (!note.empty()) ServerLog(LogLevel::Notice, note);
      TStartupFiles files;
      files.config = ConfigPath().str();
      files.access = std::string(ProgramDirectory().view()) + "access.inf";
      files.secretInConfig = !ReadConfigString("radius", "secret", "").empty();
      files.tunnels = stackName != "simulated";
      for (const auto& finding : StartupChecks(config, files)) {
        ServerLog(finding.error ? LogLevel::Error : LogLevel::Warning, finding.text);
        if (finding.error) rc = 1;
      }
      if (rc == 0 && shared) {
        if (int err = shared->Start(); err != 0) {
          const std::string why = shared->DatapathNote();
          ServerLog(LogLevel::Error,
                    why.rfind("no kernel path", 0) == 0 ? why + " (datapath=kernel)"
                    : err == -EEXIST                    ? PoolRoutedText(config)
                    : err == -EADDRINUSE
                        ? PrefixPoolRoutedText(config)
                        : "cannot open the tunnel device: " + shared->ResultText(err));
          rc = 1;
        } else {
          ServerLog("tunnels in " + shared->DeviceName() + ", the pool routed into it; " +
                    shared->DatapathNote());
        }
      }
    }
    if (rc == 0 && statusOpen && !status.Start(error)) ServerLog(LogLevel::Warning, error);
    if (rc == 0 && server.Start(error)) {
      platform::NotifyReady("listening on port " + std::to_string(server.Port()) + ", no sessions");
      std::size_t shown = 0;
      std::uint64_t shownUnknown = 0;
      server.Run([&] {
        const std::size_t sessions = server.SessionCount();
        const std::uint64_t unknown = server.UnknownTokens();
        if (sessions != shown || unknown != shownUnknown) {
          shown = sessions;
          shownUnknown = unknown;
          std::string status = "listening on port " + std::to_string(server.Port()) + ", " +
                               std::to_string(sessions) +
                               (sessions == 1 ? " session" : " sessions");
          if (unknown) status += ", " + std::to_string(unknown) + " UDP datagrams of no session";
          platform::NotifyStatus(status);
        }
        if (platform::TakeReloadSignal()) ReloadServerTls(server, ProgramDirectory().str());
        const bool stop = platform::StopSignalled();
        if (stop) platform::NotifyStopping();
        return stop;
      });
    } else if (rc == 0) {
      ServerLog(LogLevel::Error, error);
      rc = 1;
    }
  }
  SelectStack(nullptr);
  return rc;
}

}  // namespace v6tunnel
