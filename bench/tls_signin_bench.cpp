// Our client's sign-in against v6tunneld's engine on 127.0.0.1, from Connect to ssTunnelUp:
// in clear, inside TLS judged by a test authority, and inside TLS judged by a pinned key, in
// the same run. The goodbye of each session is not timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "auth/authtext.h"
#include "client/tunnel_client1.h"
#include "config/plinmisc.h"
#include "net/sockfile.h"
#include "net/tls_certs_fixture.h"
#include "server/server_log.h"
#include "server/tunnel_server.h"
#include "tunnel/SimulatedStack.h"
#include "tunnel/tunnel_serv2.h"

namespace {

using namespace v6tunnel;

class NullView : public TClientView {
 public:
  ShortString fields[3];
  ShortString FieldText(TField field) const override { return fields[static_cast<int>(field)]; }
  void SetFieldText(TField, const ShortString&) override {}
  void SetButtonCaption(const ShortString&) override {}
  void SetButtonEnabled(bool) override {}
  void SetStatusText(TStatusBar, const ShortString&) override {}
  void SetTimerEnabled(bool) override {}
};

// The server with TLS offered, on its own thread, for the whole run.
struct Server {
  Server() {
    char tmpl[] = "/tmp/v6tunnel-tls-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/access.inf") << "alice secret\r\n";
    config_testing::UseProgramPath((dir + "/v6tunneld").c_str());
    StartSockets();
    server_log_testing::SetStderr(false);
    InitTunnelServ2();
    SelectStack(&stack);
    ca = std::make_unique<testing::TestAuthority>(dir, "bench");
    certificate = ca->Issue("server", {"127.0.0.1"});
    std::string error;
    TServerConfig config;
    config.listenAddress = 0x0100007F;
    config.listenPort = 0;
    // A pool of its own, away from any network this host has.
    ParsePool("fd6b:7e1d:35::/64", config.poolPrefix, config.poolLength);
    server = std::make_unique<TTunnelServer>(config, auth);
    server->SetTls(TTlsContext::ForServer(certificate.certificateFile, certificate.keyFile, error));
    if (!server->Start(error)) std::abort();
    runner = std::thread([this] { server->Run(); });
  }
  ~Server() {
    server->RequestStop();
    runner.join();
    server.reset();
    SelectStack(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  SimulatedStack stack;
  TAuthText auth;
  std::unique_ptr<testing::TestAuthority> ca;
  testing::TestCertificate certificate;
  std::unique_ptr<TTunnelServer> server;
  std::thread runner;
};

Server& TheServer() {
  static Server server;
  return server;
}

// Arg 0: in clear (tls=off); 1: TLS, the certificate judged by the authority; 2: TLS, a pin.
void BM_SignIn(benchmark::State& state) {
  Server& s = TheServer();
  const int mode = static_cast<int>(state.range(0));
  TSessionOptions o;
  o.loadSettings = [](SettingsFields&) {};
  o.saveSettings = [](const SettingsFields&) {};
  o.transportSetting = [] { return std::string(); };
  o.tlsSetting = [mode] { return std::string(mode == 0 ? "off" : "required"); };
  const std::string pin = mode == 2 ? TlsPinText(s.certificate.pin) : "";
  o.tlsPin = [pin] { return pin; };
  o.tlsCaFile = s.ca->file();
  NullView view;
  TSessionController client(view, o);
  client.FormCreate();
  view.fields[0] = ShortString("127.0.0.1:" + std::to_string(s.server->Port()));
  view.fields[1] = ShortString("alice");
  view.fields[2] = ShortString("secret");
  for (auto _ : state) {
    client.ConnectButtonClick();
    if (client.SessionState() != ssTunnelUp) {
      std::string why = "sign-in failed:";
      for (const TLogEntry& e : client.Log().Entries()) why += " | " + e.text;
      state.SkipWithError(why.c_str());
      break;
    }
    state.PauseTiming();
    client.ConnectButtonClick();
    while (s.server->SessionCount() != 0) std::this_thread::yield();
    state.ResumeTiming();
  }
  state.SetLabel(mode == 0 ? "in clear" : mode == 1 ? "TLS, authority" : "TLS, pin");
}
BENCHMARK(BM_SignIn)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
