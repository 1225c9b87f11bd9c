// Test helpers for the Linux stack (root only): a pair of network namespaces joined by a veth
// pair, created and removed by the test, and a thread that runs work inside one namespace so
// that every socket, device and thread it creates belongs there. Header-only, for any suite.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace v6tunnel::testing {

// Runs a shell command; its exit status (-1 when it could not run).
inline int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// Runs a shell command and returns its standard output.
inline std::string ShOut(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Entries of a directory ("." and ".." included): threads in /proc/self/task, descriptors in
// /proc/self/fd.
inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Polls pred every 20 ms for up to ms milliseconds, the time pred itself takes included; its
// last answer.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Drops capabilities from the calling thread's effective set.
inline bool DropCapabilities(std::uint64_t mask) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective &= ~static_cast<std::uint32_t>(mask);
  data[1].effective &= ~static_cast<std::uint32_t>(mask >> 32);
  return syscall(SYS_capset, &hdr, data) == 0;
}

// Why the namespace tests cannot run here ("" when they can).
inline std::string NetnsUnavailable() {
  if (geteuid() != 0) return "needs root (network namespaces, TUN devices)";
  if (access("/dev/net/tun", F_OK) != 0) return "no /dev/net/tun";
  if (Sh("command -v ip") != 0) return "needs iproute2 (ip)";
  if (Sh("command -v ping") != 0) return "needs ping (iputils-ping)";
  return "";
}

// A worker thread inside the namespace /run/netns/<name>.
class NetnsThread {
 public:
  explicit NetnsThread(const std::string& name) {
    std::promise<bool> entered;
    auto done = entered.get_future();
    thread_ = std::thread([this, name, &entered] {
      int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      entered.set_value(ok);
      if (ok) Loop();
    });
    ok_ = done.get();
    if (!ok_) thread_.join();
  }
  ~NetnsThread() {
    if (!ok_) return;
    Post([this] { quit_ = true; });
    thread_.join();
  }
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  bool ok() const { return ok_; }

  // Runs f on the thread and returns its result.
  template <typename F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    Post([&task] { task(); });
    return result.get();
  }

 private:
  void Post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(work));
    cv_.notify_one();
  }
  void Loop() {
    while (!quit_) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::thread thread_;
  bool ok_ = false;
  bool quit_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Two namespaces "<prefix><pid>a" and "...b" joined by veth "va" (192.0.2.1/24, in a) and
// "vb" (192.0.2.2/24, in b), both carrying IPv4 when ok(); removed with everything in them at
// destruction.
class NetnsPair {
 public:
  static constexpr const char* kV4A = "192.0.2.1";
  static constexpr const char* kV4B = "192.0.2.2";

  explicit NetnsPair(const std::string& prefix = "v6ls") {
    static int serial = 0;
    std::string base = prefix + std::to_string(getpid()) + "n" + std::to_string(serial++);
    a = base + "a";
    b = base + "b";
    ok_ = Sh("ip netns add " + a) == 0 && Sh("ip netns add " + b) == 0 &&
          Sh(InA("ip link add va type veth peer name vb netns " + b)) == 0 &&
          Sh(InA("ip link set lo up")) == 0 && Sh(InB("ip link set lo up")) == 0 &&
          Sh(InA("ip addr add 192.0.2.1/24 dev va")) == 0 &&
          Sh(InB("ip addr add 192.0.2.2/24 dev vb")) == 0 && Sh(InA("ip link set va up")) == 0 &&
          Sh(InB("ip link set vb up")) == 0 && WaitCarries();
  }
  ~NetnsPair() {
    Sh("ip netns del " + a);
    Sh("ip netns del " + b);
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  std::string InA(const std::string& cmd) const { return "ip netns exec " + a + " " + cmd; }
  std::string InB(const std::string& cmd) const { return "ip netns exec " + b + " " + cmd; }

  std::string a, b;

 private:
  // The end brought up first gets its queue only when the kernel's link watcher sees the
  // carrier, which may take seconds while other namespaces come and go; until then everything
  // it sends, ARP answers too, is silently dropped. Waits (up to 10 s) until each end has
  // reached the other.
  bool WaitCarries() const {
    for (int i = 0; i < 10; ++i) {
      if (Sh(InA("ping -n -q -c 1 -W 1 192.0.2.2")) == 0 &&
          Sh(InB("ping -n -q -c 1 -W 1 192.0.2.1")) == 0)
        return true;
    }
    return false;
  }

  bool ok_ = false;
};

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to a free port of 127.0.0.1 in the
// calling thread's namespace; -1 on failure.
inline int LoopbackSocket(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// An ICMPv6 Echo Request from src to dst (its checksum left 0: the tunnel does not check it).
inline std::string EchoRequest(const char* src, const char* dst) {
  std::uint8_t pkt[48] = {0x60, 0, 0, 0, 0, 8, 58, 64};
  inet_pton(AF_INET6, src, pkt + 8);
  inet_pton(AF_INET6, dst, pkt + 24);
  pkt[40] = 128;
  return std::string(reinterpret_cast<char*>(pkt), sizeof pkt);
}

// Sends inner as one protocol-41 datagram from fromV4 (an address of the calling thread's
// namespace) to toV4.
inline bool SendProto41(const char* fromV4, const char* toV4, const std::string& inner) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 41);
  if (fd < 0) return false;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, fromV4, &from.sin_addr);
  inet_pton(AF_INET, toV4, &to.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            sendto(fd, inner.data(), inner.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(inner.size());
  close(fd);
  return ok;
}

}  // namespace v6tunnel::testing
