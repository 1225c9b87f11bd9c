// A syslog collector for tests: a real UDP socket bound on a loopback address, reading the
// datagrams of SendSyslog. Starts the socket library for its lifetime.
//
//   SyslogCollector collector;                        // 127.0.0.1, a port the kernel picks
//   sys_log_testing::SetPort(collector.port());
//   ...
//   auto line = collector.Next("tunnel_tests ");      // skips other programs' datagrams
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/sys_log.h"
#include "net/win_sock.h"
#include "util/addrtext.h"

namespace v6tunnel::testing {

class SyslogCollector {
 public:
  // Binds `address` (dotted text) at `port`; port 0 lets the kernel choose.
  explicit SyslogCollector(const char* address = "127.0.0.1", std::uint16_t port = 0) {
    winsock::TWSAData data{};
    started_ = winsock::WSAStartup(0x0101, &data) == 0;
    socket_ = winsock::socket(winsock::AfInet, winsock::SockDgram, 0);
    if (socket_ == winsock::InvalidSocket) return;
    winsock::TSockAddrIn a{};
    a.Family = winsock::AfInet;
    a.Port = winsock::htons(port);
    a.Addr = TextToIPv4(address);
    int len = sizeof a;
    if (winsock::bind(socket_, reinterpret_cast<winsock::TSockAddr*>(&a), sizeof a) != 0 ||
        winsock::getsockname(socket_, reinterpret_cast<winsock::TSockAddr*>(&a), &len) != 0) {
      error_ = winsock::WSAGetLastError();
      winsock::closesocket(socket_);
      socket_ = winsock::InvalidSocket;
      return;
    }
    port_ = winsock::ntohs(a.Port);
  }
  ~SyslogCollector() {
    if (socket_ != winsock::InvalidSocket) winsock::closesocket(socket_);
    if (started_) winsock::WSACleanup();
  }
  SyslogCollector(const SyslogCollector&) = delete;
  SyslogCollector& operator=(const SyslogCollector&) = delete;

  bool ok() const { return socket_ != winsock::InvalidSocket; }
  int error() const { return error_; }  // why binding failed
  std::uint16_t port() const { return port_; }

  // The next datagram that begins with `prefix`, or nothing within `seconds`.
  std::optional<std::string> Next(std::string_view prefix = "", int seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (ok() && std::chrono::steady_clock::now() < deadline) {
      TFdSet set;
      FdZero(set);
      FdSet(set, socket_);
      winsock::TTimeVal tv{0, 100000};
      if (winsock::select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
      char buf[2048];
      int n = winsock::recvfrom(socket_, buf, sizeof buf, 0, nullptr, nullptr);
      if (n < 0) continue;
      std::string d(buf, static_cast<std::size_t>(n));
      if (d.starts_with(prefix)) return d;
    }
    return std::nullopt;
  }

 private:
  bool started_ = false;
  TSocket socket_ = winsock::InvalidSocket;
  std::uint16_t port_ = 0;
  int error_ = 0;
};

}  // namespace v6tunnel::testing
