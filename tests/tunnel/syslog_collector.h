// A syslog collector on 127.0.0.1 at a kernel-chosen UDP port, for the tunnel log tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace v6tunnel::testing {

class SyslogCollector {
 public:
  SyslogCollector();  // binds 127.0.0.1:0
  ~SyslogCollector();
  SyslogCollector(const SyslogCollector&) = delete;
  SyslogCollector& operator=(const SyslogCollector&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // The next datagram, whole; nothing after timeoutMs.
  std::optional<std::string> Receive(int timeoutMs = 5000);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace v6tunnel::testing
