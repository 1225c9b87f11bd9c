/*
 * Puts a thread between one TCP client and the server, and gives tests a UDP socket with a chosen
 * loopback source address. The relay's constructor opens a listening port and starts Run, which
 * accepts a single connection, dials the server and copies bytes both ways until either side ends
 * or the destructor sets stop_. The capture is shared with the test's thread and guarded by mu_.
 * Ports are kept in network order internally and swapped where a caller deals in host order.
 */
#include "server/relay_fixture.h"

#include <poll.h>
#include <sys/socket.h>

#include "platform/sockets.h"
#include "server/server_fixture.h"

namespace v6tunnel::testing {
namespace {

constexpr std::uint32_t kLoopback = 0x0100007F;

std::uint16_t Swap(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }

}  // namespace

Relay::Relay(std::uint16_t serverPort, bool strip) : serverPort_(serverPort), strip_(strip) {
  listen_ = platform::SocketOpen(2, 1, 0);
  platform::SocketBind(listen_, kLoopback, 0);
  platform::SocketListen(listen_, 4);
  std::uint32_t addr = 0;
  platform::SocketLocalName(listen_, &addr, &port_);
  thread_ = std::thread([this] { Run(); });
}

// Run looks at stop_ at least every 50 ms while polling, so the join is short. The listening
// socket is closed after it, when the thread can no longer use it.
Relay::~Relay() {
  stop_ = true;
  thread_.join();
  platform::SocketClose(listen_);
}

std::uint16_t Relay::port() const { return Swap(port_); }

std::string Relay::Capture() {
  std::lock_guard<std::mutex> lock(mu_);
  return capture_;
}

void Relay::Run() {
  pollfd p{listen_, POLLIN, 0};
  while (!stop_ && poll(&p, 1, 50) == 0) {
  }
  if (stop_) return;
  std::uint32_t peer;
  std::uint16_t peerPort;
  const int client = platform::SocketAccept(listen_, &peer, &peerPort);
  const int server = platform::SocketOpen(2, 1, 0);
  platform::SocketConnect(server, kLoopback, Swap(serverPort_));
  bool firstLine = strip_;
  std::string head;
  while (!stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, 50) <= 0) continue;
    char buf[4096];
    bool ended = false;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read as well, so that recv returns 0 and ends the relay.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const long n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      std::string bytes(buf, static_cast<std::size_t>(n));
      {
        // Captured before any stripping, so the capture keeps the " tls" that the client does not
        // get to see.
        std::lock_guard<std::mutex> lock(mu_);
        capture_ += bytes;
      }
      if (i == 1 && firstLine) {
        // The first line may arrive in pieces and is held back until its CRLF is there. "+OK x
        // tls" goes on as "+OK x"; bytes after the line follow unchanged.
        head += bytes;
        const std::size_t end = head.find("\r\n");
        if (end == std::string::npos) continue;
        std::string line = head.substr(0, end);
        if (line.size() >= 4 && line.compare(line.size() - 4, 4, " tls") == 0)
          line.resize(line.size() - 4);
        bytes = line + head.substr(end);
        firstLine = false;
      }
      send(fds[1 - i].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (ended) break;
  }
  platform::SocketClose(client);
  platform::SocketClose(server);
}

UdpSender::UdpSender(std::uint16_t port, int host) {
  fd_ = platform::SocketOpen(2, 2, 0);
  platform::SocketBind(fd_, Loopback(host), 0);
  platform::SocketConnect(fd_, kLoopback, Swap(port));
  std::uint32_t addr = 0;
  platform::SocketLocalName(fd_, &addr, &local_);
}

UdpSender::~UdpSender() { platform::SocketClose(fd_); }

bool UdpSender::Send(const std::vector<std::uint8_t>& d) {
  return platform::SocketSend(fd_, d.data(), d.size(), 0) == static_cast<long>(d.size());
}

// An empty result can mean a timeout, a failed read or an empty datagram; one longer than 2048
// bytes is cut.
std::vector<std::uint8_t> UdpSender::Receive(int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return {};
  std::vector<std::uint8_t> d(2048);
  const long n = platform::SocketRecv(fd_, d.data(), d.size(), 0);
  d.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return d;
}

}  // namespace v6tunnel::testing
