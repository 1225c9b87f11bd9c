// As root: the real v6tunnel-up against a scripted server on the loopback of a namespace of
// its own, over UDP, while the server sends "+OK" lines nobody asked for. A few lines bring
// neither a PING nor a datagram (keep-alives keep to their tick); a flood ends the session at
// once, with "quit", and the keep-alives sent meanwhile are counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encrypt.h"
#include "headless/wait_for.h"
#include "platform/temp_dir.h"
#include "tunnel/linux_netns.h"

namespace v6tunnel::testing {
namespace {

using std::chrono::milliseconds;

// Greets with a UDP offer, answers the sign-in with a token, PING and quit; counts the
// keep-alive datagrams on its UDP port. Lines may be pushed to the client at any time.
class ScriptedServer {
 public:
  // Both sockets are made on the namespace's thread, since a socket keeps the namespace it was
  // created in; the serving thread can then use them from outside. That thread starts last, so the
  // two descriptors are set before it reads them.
  explicit ScriptedServer(NetnsThread& ns) {
    ns.Run([this] {
      listener_ = LoopbackSocket(SOCK_STREAM);
      udp_ = LoopbackSocket(SOCK_DGRAM);
      return listen(listener_, 2);
    });
    thread_ = std::thread([this] { Serve(); });
  }
  // The descriptors are closed only after the join, because Serve polls them until it sees the
  // stop.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (int fd : {listener_, udp_, conn_.load()})
      if (fd >= 0) close(fd);
  }
  std::uint16_t Port(bool udp) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(udp ? udp_ : listener_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Loops because send may take only part of a large text. MSG_NOSIGNAL turns a connection closed
  // by the client into an error instead of a SIGPIPE that would end the test program; the rest of
  // the text is then dropped.
  void Push(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = send(conn_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  // True from the first complete line of any kind, not from a particular answer.
  bool SignedIn() {
    std::lock_guard<std::mutex> lock(mu_);
    return !lines_.empty();
  }
  bool Closed() const { return closed_; }
  int Datagrams() const { return datagrams_; }

 private:
  void Serve() {
    std::string pending;
    while (!stop_) {
      pollfd p[3] = {{listener_, POLLIN, 0}, {udp_, POLLIN, 0}, {conn_, POLLIN, 0}};
      // The third entry is polled only while a connection is open. The 20 ms limit bounds how long
      // a stop can go unnoticed.
      if (poll(p, conn_ >= 0 && !closed_ ? 3 : 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        Push("+OK abc udp=" + std::to_string(Port(true)) + "\r\n");
      }
      if (p[1].revents & POLLIN) {
        char buf[2048];
        // The token of 16 hexadecimal digits is 8 bytes, so a datagram of exactly that size counts
        // as a keep-alive and tunnelled packets, which are larger, do not.
        if (recv(udp_, buf, sizeof buf, 0) == 8) ++datagrams_;  // the token alone
      }
      if (conn_ >= 0 && !closed_ && (p[2].revents & (POLLIN | POLLHUP))) {
        char buf[512];
        ssize_t n = recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) closed_ = true;
        for (ssize_t i = 0; i < n; ++i) {
          // A line ends at its carriage return and the line feed is dropped. What has arrived of
          // an unfinished line stays in pending for the next recv.
          if (buf[i] == '\n') continue;
          if (buf[i] != '\r') {
            pending += buf[i];
            continue;
          }
          std::string line;
          line.swap(pending);
          {
            std::lock_guard<std::mutex> lock(mu_);
            // Stored before the answer is sent, so a line can be counted by the time the client
            // has its reply. The arguments of the tunnel line are cut off, which lets Count
            // compare whole lines.
            lines_.push_back(line.rfind("tunnel ", 0) == 0 ? "tunnel" : line);
          }
          if (line.rfind("tunnel ", 0) == 0) {
            Push(
                "+OK 127.0.0.1 127.0.0.1 2001:db8:77::2 2001:db8:77::1 token=0123456789abcdef\r\n");
          } else {
            Push(line == "quit" ? "+OK bye\r\n" : "+OK\r\n");
          }
        }
      }
    }
  }

  int listener_ = -1, udp_ = -1;
  // The atomics are written by one thread and read by the other without the lock; mu_ guards
  // lines_ alone.
  std::atomic<int> conn_{-1};
  std::atomic<bool> stop_{false}, closed_{false};
  std::atomic<int> datagrams_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST(UnrequestedLinesNetns, KeepAlivesKeepToTheirTickAndAFloodEndsTheSession) {
  const std::string why = NetnsUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  NetnsPair net("v6ul");
  ASSERT_TRUE(net.ok());
  NetnsThread ns(net.b);
  ASSERT_TRUE(ns.ok());
  ScriptedServer server(ns);
  TempDir dir;
  // The keep-alive tick of 2 s is what the counts below are measured against. The retry time of 60
  // s is longer than the test's waits, so no second session blurs them.
  const std::string conf =
      dir.Write("ul" + std::to_string(getpid()) + ".conf",
                "[tunnel]\nserver=127.0.0.1:" + std::to_string(server.Port(false)) +
                    "\nusername=u\npassword=" + std::string(Scramble(ShortString("pw")).view()) +
                    "\nkeepalive=2\ntransport=udp\nretry-min=60\nretry-max=60\n");
  chmod(conf.c_str(), 0600);
  const std::string log = dir / "client.log";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int nsfd = open(("/run/netns/" + net.b).c_str(), O_RDONLY | O_CLOEXEC);
    int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The child leaves through _exit, so that it runs neither the destructors nor the remaining
    // tests of the process it was forked from.
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0 || logfd < 0 || dup2(logfd, 2) < 0) _exit(126);
    execl(V6TUNNEL_UP_PATH, "v6tunnel-up", "-p", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The first keep-alive has to be in before the counts are taken, or it would be charged to the
  // pushed lines.
  ASSERT_TRUE(
      WaitFor([&] { return server.SignedIn() && server.Datagrams() >= 1; }, milliseconds(10000)))
      << TempDir::Read(log);

  // A few lines, one every 100 ms, all within one tick of 2 s.
  const int pingsBefore = server.Count("PING"), datagramsBefore = server.Datagrams();
  // Five pauses of 100 ms and the 300 ms after them make about 0.8 s, less than one tick. At most
  // one regular PING and one datagram can fall into that time, while an answer to each line would
  // give five.
  for (int i = 0; i < 5; ++i) {
    server.Push("+OK\r\n");
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_LE(server.Count("PING") - pingsBefore, 1) << "a PING per line";
  EXPECT_LE(server.Datagrams() - datagramsBefore, 1) << "a keep-alive per line";
  EXPECT_FALSE(server.Closed()) << TempDir::Read(log);

  // A flood.
  const int floodPings = server.Count("PING"), floodDatagrams = server.Datagrams();
  const auto start = std::chrono::steady_clock::now();
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += "+OK\r\n";
  // 2000 lines of 5 bytes are 10000 bytes. Push returns early if the client closes the connection
  // before it has taken them all.
  server.Push(flood);
  EXPECT_TRUE(WaitFor([&] { return server.Closed(); }, milliseconds(5000))) << TempDir::Read(log);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Serve stores the lines it reads before it can see the end of the connection, so the count is
  // final once Closed is true.
  EXPECT_EQ(server.Count("quit"), 1);
  EXPECT_LE(server.Count("PING") - floodPings, 1);
  EXPECT_LE(server.Datagrams() - floodDatagrams, 1);
  EXPECT_NE(TempDir::Read(log).find("too many lines"), std::string::npos) << TempDir::Read(log);
  std::printf(
      "[ measured ] flood of 2000 lines: session ended after %.0f ms; %d PINGs and %d "
      "keep-alives sent meanwhile\n",
      ms, server.Count("PING") - floodPings, server.Datagrams() - floodDatagrams);

  kill(pid, SIGTERM);
  int status = -1;
  EXPECT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, milliseconds(10000)));
  // After a successful wait the child is already reaped and this call returns -1. It returns 0
  // only for a client still running, which is then killed and reaped so that it does not outlive
  // the test.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

}  // namespace
}  // namespace v6tunnel::testing
