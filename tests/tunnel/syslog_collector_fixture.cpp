/*
 * Receives datagrams on a loopback UDP socket whose port the kernel picks: the constructor binds
 * port 0 and reads the chosen number back, and Receive polls, then takes one datagram.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tunnel/syslog_collector.h"

namespace v6tunnel::testing {

SyslogCollector::SyslogCollector() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

SyslogCollector::~SyslogCollector() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> SyslogCollector::Receive(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || ::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
  char buf[2048];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // An empty datagram gives n == 0 and so an empty string, which callers can tell from the nullopt
  // of a timeout or error.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace v6tunnel::testing
