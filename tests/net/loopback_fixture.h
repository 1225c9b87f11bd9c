// Loopback peers for the socket tests: a TCP listener on 127.0.0.1 (kernel-chosen port) whose
// accepted connections a test thread drives with bare socket calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/win_sock.h"

namespace v6tunnel::nettest {

// Starts the socket library for the test's lifetime (and balances it at the end).
class LibraryStarted {
 public:
  LibraryStarted();
  ~LibraryStarted();
};

class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  std::uint16_t Port() const { return port_; }  // host byte order
  // The next connection, or InvalidSocket after `timeoutMs`.
  TSocket Accept(int timeoutMs = 5000);

 private:
  TSocket listener_ = winsock::InvalidSocket;
  std::uint16_t port_ = 0;
};

// A 127.0.0.1 port that nothing listens on (connects are refused).
std::uint16_t RefusedPort();

bool SendAll(TSocket s, std::string_view data);
// Receives until `count` bytes, the peer's close, or `timeoutMs` of silence.
std::string ReceiveBytes(TSocket s, std::size_t count, int timeoutMs = 5000);
// Receives until the peer closes (or `timeoutMs` of silence); everything received.
std::string ReceiveAll(TSocket s, int timeoutMs = 5000);
// A connected pair: client end and accepted server end.
bool ConnectedPair(LoopbackListener& listener, TSocket* client, TSocket* server);
// Open descriptors of this process.
int OpenDescriptorCount();

}  // namespace v6tunnel::nettest
