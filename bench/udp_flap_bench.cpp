// The UDP hub on loopback while one token holder sends from a new source port with every
// datagram ("flaps", up to 100,000 a second), against a user whose keep-alive goes out every
// millisecond: the user's keep-alives lost and their round trip (p50, p99). The flapper's
// session looks its route up on every move, as the shared engine does. Rate 0 is the
// reference of the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "datapath/udp_hub.h"
#include "platform/netlink.h"

namespace v6tunnel::datapath {
namespace {

using Clock = std::chrono::steady_clock;

// A hub member with no tunnel behind it: packets are dropped and the addresses are fixed. With
// lookUp set, each move also costs a route lookup whose result is thrown away, since only the time
// it takes matters.
class Member final : public UdpHub::Member {
 public:
  explicit Member(bool lookUp) : lookUp_(lookUp) {}
  void OwnV6(std::uint8_t out[16]) override { inet_pton(AF_INET6, "fd00:6:7::1", out); }
  bool Offloads() override { return false; }
  void Write(const VnetHdr*, const std::uint8_t*, std::size_t) override {}
  void Refused() override {}
  bool PeerV6(std::uint8_t out[16]) override { return inet_pton(AF_INET6, "fd00:6:7::2", out); }
  void Moved() override {
    UdpHub::Endpoint at;
    int ifindex = 0;
    std::uint32_t source = 0;
    if (lookUp_ && LatestEndpoint(&at)) platform::Route4Get(at.v4, &ifindex, &source);
  }

 private:
  bool lookUp_;
};

// hubPort is taken in network byte order, as it is stored without htons. Connecting gives every
// socket a source port of its own and lets plain send and recv talk to the hub.
int Socket(std::uint16_t hubPort) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in hub{};
  hub.sin_family = AF_INET;
  hub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  hub.sin_port = hubPort;
  connect(fd, reinterpret_cast<sockaddr*>(&hub), sizeof hub);
  return fd;
}

void BM_KeepAlivesWhileAnotherFlaps(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  UdpHub hub;
  if (hub.Open(htonl(INADDR_LOOPBACK), 0) != 0 || hub.Start() != 0) {
    state.SkipWithError("no hub");
    return;
  }
  Member flapper(true), user(false);
  const std::uint8_t tokenA[8] = {1, 2, 3, 4, 5, 6, 7, 8}, tokenB[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  hub.Join(tokenA, &flapper);
  hub.Join(tokenB, &user);
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread flaps([&] {
      std::vector<int> socks;
      // Taking 256 sockets in turn makes consecutive datagrams come from different ports. At
      // 100,000 a second a port comes round again after 2.56 ms.
      for (int i = 0; i < 256; ++i) socks.push_back(Socket(hub.Port()));
      std::size_t next = 0;
      const auto start = Clock::now();
      long sent = 0;
      // At rate 0 the loop is never entered, so the reference run opens and closes the same
      // sockets but sends nothing.
      while (!done.load() && rate > 0) {
        // Paced in steps of a millisecond.
        const long due =
            static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count() * rate);
        // Sends whatever has fallen due since the last pass: at 100,000 a second a 200 µs sleep
        // leaves about 20. sent counts attempts, so a datagram refused by MSG_DONTWAIT is not
        // retried.
        for (; sent < due; ++sent) {
          send(socks[next], tokenA, sizeof tokenA, MSG_DONTWAIT);
          next = (next + 1) % socks.size();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      for (int fd : socks) close(fd);
    });
    // Gives the flapper time to open its sockets and get going before the first probe.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fd = Socket(hub.Port());
    std::vector<double> rtt;
    int lost = 0;
    constexpr int kProbes = 2000;
    for (int i = 0; i < kProbes; ++i) {
      const auto sentAt = Clock::now();
      send(fd, tokenB, sizeof tokenB, 0);
      pollfd p{fd, POLLIN, 0};
      std::uint8_t buf[64];
      // No answer within 50 ms, or one that is not 8 bytes long, counts as lost and stays out of
      // rtt, so the percentiles cover answered probes only.
      if (poll(&p, 1, 50) == 1 && recv(fd, buf, sizeof buf, 0) == 8) {
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
      } else {
        ++lost;
      }
      // Measured from the send, so the round trip does not stretch the 1 ms period. After a 50 ms
      // timeout the moment has passed and the next probe leaves at once.
      std::this_thread::sleep_until(sentAt + std::chrono::milliseconds(1));
    }
    close(fd);
    done.store(true);
    // The thread uses done by reference, so it must end before this iteration does.
    flaps.join();
    std::sort(rtt.begin(), rtt.end());
    state.counters["lost_pct"] = 100.0 * lost / kProbes;
    state.counters["p50_us"] = rtt.empty() ? 0 : rtt[rtt.size() / 2];
    // With all 2000 probes answered this is element 1980 of the sorted times, and p50 is element
    // 1000.
    state.counters["p99_us"] = rtt.empty() ? 0 : rtt[rtt.size() * 99 / 100];
    state.counters["received"] = static_cast<double>(hub.figures().received);
    state.counters["moves"] = static_cast<double>(hub.figures().moves);
    state.counters["challenges"] = static_cast<double>(hub.figures().challenges);
  }
  // The hub holds pointers to both members, which are destroyed before it because they were
  // declared later, so they leave first.
  hub.Leave(&flapper);
  hub.Leave(&user);
  hub.Stop();
}
// One iteration is already a full run of 2000 probes, and the counters are assigned rather than
// summed, so a further iteration would overwrite them.
BENCHMARK(BM_KeepAlivesWhileAnotherFlaps)
    ->Arg(0)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace v6tunnel::datapath

BENCHMARK_MAIN();
