// From Connect to ssTunnelUp against the scripted tunnel server on 127.0.0.1, beside the bare
// floor of the same exchange (TCP connect, read the greeting, send a line, read the reply)
// with no client logic, in the same run. The goodbye of each session is not timed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/sign_in.h"
#include "client/tunnel_client1.h"
#include "client/tunnel_server_fixture.h"
#include "tunnel/SimulatedStack.h"

namespace {

using namespace v6tunnel;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 1000;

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

void NoLoad(SettingsFields&) {}
void NoSave(const SettingsFields&) {}

// Reads one line ended by CR LF in as few receives as the peer allows (the server sends each
// line whole and waits for the next request); false when the peer closed.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char buf[256];
  for (;;) {
    const std::size_t end = line.find("\r\n");
    if (end != std::string::npos) {
      line.resize(end);
      return true;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    line.append(buf, static_cast<std::size_t>(n));
  }
}

void BM_BareFloor(benchmark::State& state) {
  testing::TunnelServerFixture server;
  const std::string line =
      SignInLine("alice", "secret", "c0ffee", 0x42).str() + "\r\n";  // a valid sign-in
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  for (auto _ : state) {
    const auto start = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    ReadLine(fd, reply);
    ::send(fd, line.data(), line.size(), 0);
    ReadLine(fd, reply);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (reply.rfind("+OK ", 0) != 0) state.SkipWithError("sign-in refused");
    ::send(fd, "quit\r\n", 6, 0);
    ReadLine(fd, reply);
    ::close(fd);
  }
}

void RunClient(benchmark::State& state, bool realSettings) {
  testing::TunnelServerFixture server;
  SimulatedStack stack;
  SelectStack(&stack);
  NullView view;
  view.fields[0] = ShortString(server.Target());
  view.fields[1] = "alice";
  view.fields[2] = "secret";
  TSessionOptions options;
  if (!realSettings) {
    options.loadSettings = NoLoad;
    options.saveSettings = NoSave;
  }
  TSessionController controller(view, options);
  controller.FormCreate();
  for (auto _ : state) {
    const auto start = Clock::now();
    controller.ConnectButtonClick();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (controller.SessionState() != ssTunnelUp) {
      state.SkipWithError("no tunnel");
      break;
    }
    controller.ConnectButtonClick();  // Disconnect
  }
  SelectStack(nullptr);
}

void BM_ClientConnect(benchmark::State& state) { RunClient(state, false); }
void BM_ClientConnectSavingSettings(benchmark::State& state) { RunClient(state, true); }

BENCHMARK(BM_BareFloor)->Iterations(kSessions)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientConnect)->Iterations(kSessions)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientConnectSavingSettings)
    ->Iterations(kSessions)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The saved settings go to a private root, never the user's own.
  std::string root = (std::filesystem::temp_directory_path() / "v6tunnel-bench-XXXXXX").string();
  if (!mkdtemp(root.data())) return 2;
  setenv("V6TUNNEL_ROOT", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
