// How fast protocol-41 raw sockets alone carry tunnel-sized packets here: the ceiling of any
// data path built on them, with no TUN device, no TCP and no work per packet in user space.
// IPv4 datagrams holding 1476-byte IPv6 packets (a full segment of the tunnel's MTU) leave
// through sendmmsg from one thread per CPU and are taken off with recvmmsg. Usage:
//   raw41_floor_bench recv LOCALV4 REMOTEV4 SECONDS   prints "received PACKETS SECONDS"
//   raw41_floor_bench send LOCALV4 REMOTEV4 SECONDS [THREADS]
// (run by bench/tunnel_iperf.sh; the receiver stops after SECONDS, or 1 s after the last packet.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 64;
constexpr std::size_t kInner = 1476;

int Socket(const char* local, const char* remote) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 41);
  if (fd < 0) return -1;
  sockaddr_in l{}, r{};
  l.sin_family = r.sin_family = AF_INET;
  if (inet_pton(AF_INET, local, &l.sin_addr) != 1 || inet_pton(AF_INET, remote, &r.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&r), sizeof r) != 0) {
    close(fd);
    return -1;
  }
  // The same settings as the tunnel's own socket.
  int size = 4 << 20, df = IP_PMTUDISC_DO;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &df, sizeof df);
  return fd;
}

struct Batch {
  explicit Batch(std::size_t slot) : data(kBatch * slot, 0) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {data.data() + static_cast<std::size_t>(i) * slot, slot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      data[static_cast<std::size_t>(i) * slot] = 0x60;  // an IPv6 header's first byte
    }
  }
  std::vector<std::uint8_t> data;
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
};

using Clock = std::chrono::steady_clock;

int Send(const char* local, const char* remote, int seconds, int threads) {
  std::atomic<bool> failed{false};
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&] {
      int fd = Socket(local, remote);
      if (fd < 0) {
        failed = true;
        return;
      }
      Batch batch(kInner);
      while (Clock::now() < end) sendmmsg(fd, batch.msgs, kBatch, 0);
      close(fd);
    });
  }
  for (auto& s : senders) s.join();
  if (failed) std::perror("raw socket");
  return failed ? 1 : 0;
}

int Receive(const char* local, const char* remote, int seconds) {
  int fd = Socket(local, remote);
  if (fd < 0) {
    std::perror("raw socket");
    return 1;
  }
  timeval idle{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  Batch batch(65536);
  unsigned long long packets = 0;
  Clock::time_point first{}, last{};
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    int n = recvmmsg(fd, batch.msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      if (packets) break;  // the senders are done
      continue;
    }
    last = Clock::now();
    if (!packets) first = last;
    packets += static_cast<unsigned>(n);
  }
  close(fd);
  std::printf("received %llu %.6f\n", packets, std::chrono::duration<double>(last - first).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (std::strcmp(argv[1], "send") != 0 && std::strcmp(argv[1], "recv") != 0)) {
    std::fprintf(stderr, "usage: %s send|recv LOCALV4 REMOTEV4 SECONDS [THREADS]\n", argv[0]);
    return 2;
  }
  int seconds = std::atoi(argv[4]);
  if (std::strcmp(argv[1], "recv") == 0) return Receive(argv[2], argv[3], seconds);
  unsigned cpus = std::thread::hardware_concurrency();
  int threads = argc > 5 ? std::atoi(argv[5]) : static_cast<int>(cpus ? cpus : 1);
  return Send(argv[2], argv[3], seconds, threads);
}
