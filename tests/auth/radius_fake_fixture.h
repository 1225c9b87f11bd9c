// Fake RADIUS servers for tests: UDP sockets on loopback addresses, each served by a thread
// that records every datagram and answers it as told (silent, a code, forged replies first).
// Also small independent helpers to read requests and sign replies (RFC 2865 §3, §5.2).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/win_sock.h"

namespace v6tunnel::testing {

struct SeenRequest {
  std::string bytes;
  std::uint64_t seq;  // order of arrival across all fake servers
};

class FakeRadiusServer {
 public:
  // Binds `address` at `port` (0: the kernel picks); starts the socket library meanwhile.
  FakeRadiusServer(const char* address, std::uint16_t port, std::string secret);
  ~FakeRadiusServer();
  FakeRadiusServer(const FakeRadiusServer&) = delete;
  FakeRadiusServer& operator=(const FakeRadiusServer&) = delete;

  bool ok() const { return socket_ != winsock::InvalidSocket; }
  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }

  // How to answer: nothing (code 0), or a reply of this code signed with the secret.
  void Answer(std::uint8_t code) { code_ = code; }
  void Silent() { code_ = 0; }
  void SetSecret(const std::string& secret);
  // Added to the request identifier in replies.
  void SetIdentifierOffset(std::uint8_t offset) { identifierOffset_ = offset; }
  // Before the real reply, send replies that must be ignored: one signed with a wrong secret,
  // one with a lying Length field, a runt; then wait `delayMs`.
  void ForgeFirst(bool on, int delayMs = 50) {
    forge_ = on;
    forgeDelayMs_ = delayMs;
  }

  std::vector<SeenRequest> Requests() const;
  std::size_t Count() const;
  // Waits up to `seconds` for at least n requests.
  bool WaitFor(std::size_t n, int seconds = 5) const;

 private:
  void Serve();
  void Reply(const std::string& request, const winsock::TSockAddrIn& from);

  std::string address_;
  bool started_ = false;
  TSocket socket_ = winsock::InvalidSocket;
  std::uint16_t port_ = 0;
  std::atomic<std::uint8_t> code_{0};
  std::atomic<std::uint8_t> identifierOffset_{0};
  std::atomic<bool> forge_{false};
  std::atomic<int> forgeDelayMs_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::string secret_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// Fake servers on 127.0.0.2, 127.0.0.3, ... all on one port (the client has one port for all).
class FakeRadiusServers {
 public:
  FakeRadiusServers(int count, const std::string& secret);
  bool ok() const { return !servers_.empty(); }
  std::uint16_t port() const { return servers_.empty() ? 0 : servers_[0]->port(); }
  FakeRadiusServer& operator[](std::size_t i) { return *servers_[i]; }
  std::size_t size() const { return servers_.size(); }
  // "127.0.0.2 127.0.0.3 ..." for the servers key.
  std::string Addresses() const;

 private:
  std::vector<std::unique_ptr<FakeRadiusServer>> servers_;
};

// The attributes of a packet in order; empty when the packet is malformed.
std::vector<std::pair<std::uint8_t, std::string>> RadiusAttributes(const std::string& packet);
// The value of the first attribute of a type, or "<none>".
std::string RadiusAttribute(const std::string& packet, std::uint8_t type);
// The reverse of the password hiding: the padded clear text.
std::string UnhideRadiusPassword(const std::string& hidden, const std::string& secret,
                                 const std::string& authenticator);
// A reply to `request` with the Response Authenticator over `secret`.
std::string SignRadiusReply(std::uint8_t code, std::uint8_t identifier,
                            const std::string& attributes, const std::string& request,
                            const std::string& secret);
// The bytes of a 32-bit value as they lie in memory.
std::string RawBytes(std::uint32_t value);

}  // namespace v6tunnel::testing
