// A PING / +OK line round trip on loopback: through the text streams, and with bare send/recv
// on the same kind of connection. Prints the streams' added cost as a ratio of the medians.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/sockfile.h"
#include "net/win_sock.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

using namespace winsock;

// Answers every line with "+OK" until the client closes.
class OkServer {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname reads it back for Port().
  // The socket already listens when the thread starts, so a client may connect as soon as the
  // constructor returns, even before Serve reaches accept.
  OkServer() {
    listener_ = socket(AfInet, SockStream, 0);
    TSockAddrIn sa{};
    sa.Family = AfInet;
    sa.Addr = htonl(0x7F000001);
    bind(listener_, reinterpret_cast<TSockAddr*>(&sa), sizeof sa);
    listen(listener_, 4);
    int len = sizeof sa;
    getsockname(listener_, reinterpret_cast<TSockAddr*>(&sa), &len);
    port_ = ntohs(sa.Port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The join returns only when Serve does, and Serve stays in recv until its client's side ends. A
  // benchmark must therefore close or shut down its connection before the server goes out of
  // scope.
  ~OkServer() {
    thread_.join();
    closesocket(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Serve() {
    TSocket s = accept(listener_, nullptr, nullptr);
    char buf[512];
    int n;
    // Lives outside the recv loop because a line end may be split between two reads: "PING\r"
    // followed by "\n" still gives exactly one reply.
    bool cr = false;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) {
      for (int i = 0; i < n; ++i) {
        if (cr && buf[i] == '\n') send(s, "+OK\r\n", 5, 0);
        cr = buf[i] == '\r';
      }
    }
    closesocket(s);
  }
  TSocket listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void BM_StreamRoundTrip(benchmark::State& state) {
  StartSockets();
  OkServer server;
  TextRec in, out;
  ShortString target = ShortString("127.0.0.1:") + IntToText(server.Port());
  if (!OpenSocketText(target, in, out, true, 10, 30)) {
    state.SkipWithError("connect failed");
    return;
  }
  ShortString reply;
  for (auto _ : state) {
    WriteLine(out, "PING");
    ReadLine(in, reply);
    // ReadLine hands over the text without its line end, so the five bytes "+OK\r\n" on the wire
    // count as 3 here.
    if (reply.size() != 3) state.SkipWithError("bad reply");
  }
  // These closes let the server's thread leave its recv loop; the destructor of server, which runs
  // at the end of this function, waits for that.
  CloseText(out);
  CloseText(in);
  if (TakeStatus() != 0) state.SkipWithError("stream failure");
}

void BM_BareRoundTrip(benchmark::State& state) {
  StartSockets();
  OkServer server;
  TSocket s = socket(AfInet, SockStream, 0);
  TSockAddrIn sa{};
  sa.Family = AfInet;
  sa.Port = htons(server.Port());
  sa.Addr = htonl(0x7F000001);
  if (connect(s, reinterpret_cast<TSockAddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  // The same 10 and 30 that BM_StreamRoundTrip passes to OpenSocketText.
  SetSocketTimeouts(s, 10, 30);
  char buf[128];
  for (auto _ : state) {
    send(s, "PING\r\n", 6, 0);
    int got = 0;
    // TCP may deliver the reply in pieces, say 2 bytes and then 3, so reading goes on until all
    // five are in. Only one request is outstanding at a time, so nothing of a later reply can be
    // mixed in.
    while (got < 5) {
      int n = recv(s, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += n;
    }
    if (got != 5) state.SkipWithError("bad reply");
  }
  shutdown(s, SdSend);
  closesocket(s);
}

// The streams' own work per round trip, without the network: a driver that answers every
// refill with "+OK" and drops what is sent.
std::int32_t OkRefill(TextRec& t) {
  std::memcpy(t.BufPtr, "+OK\r\n", 5);
  t.BufPos = 0;
  t.BufEnd = 5;
  return 0;
}
// Rewinding BufPos empties the buffer as if it had been sent; otherwise the lines would pile up in
// it.
std::int32_t DropSend(TextRec& t) {
  t.BufPos = 0;
  return 0;
}
// Only fmInput gets the refill; fmOutput and fmInOut both get DropSend. Mode is rewritten last, so
// the two tests above it still see the mode that was asked for.
std::int32_t MemOpen(TextRec& t) {
  t.InOutFunc = t.Mode == fmInput ? OkRefill : DropSend;
  t.FlushFunc = t.Mode == fmInput ? nullptr : DropSend;
  if (t.Mode == fmInOut) t.Mode = fmOutput;
  return 0;
}

void BM_StreamWorkOnly(benchmark::State& state) {
  TextRec in, out;
  // Mode, buffer and OpenFunc have to be in place before OpenRead and OpenWrite, since MemOpen is
  // what installs the drivers.
  for (TextRec* t : {&in, &out}) {
    t->Mode = fmClosed;
    t->BufSize = kTextBufferSize;
    t->BufPtr = t->Buffer;
    t->OpenFunc = MemOpen;
  }
  OpenRead(in);
  OpenWrite(out);
  ShortString reply;
  for (auto _ : state) {
    WriteLine(out, "PING");
    ReadLine(in, reply);
    benchmark::DoNotOptimize(reply);
  }
}
// The repetitions are needed for the closing figures: the library computes a median only over
// several runs, and MedianReporter keeps nothing else.
BENCHMARK(BM_StreamWorkOnly)->Repetitions(5)->UseRealTime();

// Both exchanges in one loop, alternating, on two connections: each pair of round trips sees the
// same machine load. Counters: mean nanoseconds of each kind and their ratio.
void BM_PairedRoundTrip(benchmark::State& state) {
  StartSockets();
  // One server for each connection, since Serve accepts a single client.
  OkServer streamServer, bareServer;
  TextRec in, out;
  if (!OpenSocketText(ShortString("127.0.0.1:") + IntToText(streamServer.Port()), in, out, true, 10,
                      30)) {
    state.SkipWithError("connect failed");
    return;
  }
  TSocket s = socket(AfInet, SockStream, 0);
  TSockAddrIn sa{};
  sa.Family = AfInet;
  sa.Port = htons(bareServer.Port());
  sa.Addr = htonl(0x7F000001);
  connect(s, reinterpret_cast<TSockAddr*>(&sa), sizeof sa);
  SetSocketTimeouts(s, 10, 30);
  ShortString reply;
  char buf[128];
  std::chrono::nanoseconds streamTime{0}, bareTime{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    WriteLine(out, "PING");
    ReadLine(in, reply);
    // t1 ends the stream exchange and starts the bare one, so each span carries the cost of about
    // one clock read.
    auto t1 = std::chrono::steady_clock::now();
    send(s, "PING\r\n", 6, 0);
    for (int got = 0; got < 5;) {
      int n = recv(s, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += n;
    }
    auto t2 = std::chrono::steady_clock::now();
    streamTime += t1 - t0;
    bareTime += t2 - t1;
  }
  double iterations = static_cast<double>(state.iterations());
  state.counters["stream_ns"] = static_cast<double>(streamTime.count()) / iterations;
  state.counters["bare_ns"] = static_cast<double>(bareTime.count()) / iterations;
  // The ratio of the two sums, not a mean of ratios per round. With 10 rounds, 210,000 ns against
  // 200,000 ns gives 21,000, 20,000 and 1.05.
  state.counters["ratio"] =
      static_cast<double>(streamTime.count()) / static_cast<double>(bareTime.count());
  CloseText(out);
  CloseText(in);
  shutdown(s, SdSend);
  closesocket(s);
}

BENCHMARK(BM_PairedRoundTrip)->Repetitions(15)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_StreamRoundTrip)->Repetitions(15)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_BareRoundTrip)->Repetitions(15)->MinTime(0.2)->UseRealTime();

// Keeps the median of each benchmark for the closing ratio.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name != "median") continue;
      // function_name is the bare name without suffixes for repetitions or minimum time, which
      // lets main look up plain "BM_..." keys.
      real[r.run_name.function_name] = r.GetAdjustedRealTime();
      // Only BM_PairedRoundTrip sets this counter. In a median run it holds the median of the
      // ratios of the single repetitions.
      if (r.counters.count("ratio")) paired = r.counters.at("ratio");
      cpu[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> real, cpu;
  double paired = 0;
};

}  // namespace
}  // namespace v6tunnel

static bool HasMedian(const std::map<std::string, double>& m, const char* key) {
  return m.count(key) != 0;
}

int main(int argc, char** argv) {
  // Repetitions of the two benchmarks alternate, so both see the same machine load.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Goes right after the program name and ahead of the caller's own flags, so the same flag given
  // on the command line is parsed later and wins.
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  v6tunnel::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (auto* m : {&reporter.real, &reporter.cpu}) {
    // A filter on the command line can leave out either benchmark. Without this test operator[]
    // would insert a zero and the division would be meaningless.
    if (!m->count("BM_StreamRoundTrip") || !m->count("BM_BareRoundTrip")) continue;
    // Medians of 21,000 and 20,000 ns print as 1.050 (+5.0%).
    double ratio = (*m)["BM_StreamRoundTrip"] / (*m)["BM_BareRoundTrip"];
    std::printf("streams / bare round trip, median %s time: %.3f (%+.1f%%)\n",
                m == &reporter.real ? "real" : "client CPU", ratio, (ratio - 1.0) * 100.0);
  }
  if (HasMedian(reporter.real, "BM_StreamWorkOnly") &&
      HasMedian(reporter.real, "BM_BareRoundTrip")) {
    // Both medians are in nanoseconds, the library's default, as neither registration sets a unit;
    // the "ns" in the text relies on that.
    double share = reporter.real["BM_StreamWorkOnly"] / reporter.real["BM_BareRoundTrip"];
    std::printf(
        "stream work without the network: %.0f ns per round trip = %.2f%% of the bare"
        " round trip\n",
        reporter.real["BM_StreamWorkOnly"], share * 100.0);
  }
  // paired keeps its initial 0 when the paired benchmark was not run.
  if (reporter.paired > 0) {
    std::printf("streams / bare round trip, paired in one loop (median): %.3f (%+.1f%%)\n",
                reporter.paired, (reporter.paired - 1.0) * 100.0);
  }
  benchmark::Shutdown();
  return 0;
}
