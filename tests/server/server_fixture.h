// The tunnel server on 127.0.0.1 at a kernel-chosen port, with a simulated stack, an
// access.inf of its own in a fresh directory and its log received by a syslog collector; and
// a line client that speaks the protocol by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/authtext.h"
#include "server/tunnel_server.h"
#include "tunnel/SimulatedStack.h"

namespace v6tunnel::testing {

// A TCP client of the server, one line at a time (CR LF on the way out).
class LineClient {
 public:
  // `source` (network byte order) is the client's own loopback address, 127.0.0.1 by default;
  // `server` the server's address, 127.0.0.1 by default.
  explicit LineClient(std::uint16_t port, std::uint32_t source = 0, std::uint32_t server = 0);
  ~LineClient();
  bool connected() const { return fd_ >= 0; }
  // How long Read waits (10 s unless set).
  void SetReadTimeout(int ms);
  bool Send(const std::string& line);
  bool SendRaw(const std::string& bytes);
  // The next line without its end; "<closed>" at the end of input, "<timeout>" after 10 s.
  std::string Read();
  // The challenge of the greeting (empty when the greeting is not "+OK ...").
  std::string Greeting();
  // The sign-in line for the user and password against the challenge, with random byte r.
  static std::string SignInLine(const std::string& user, const std::string& password,
                                const std::string& challenge, std::uint8_t r = 0x5A);
  // Greeting and sign-in; the sign-in reply.
  std::string SignIn(const std::string& user, const std::string& password);

 private:
  int fd_ = -1;
  std::string pending_;
};

// The words of a line, as the protocol splits them (blanks only).
std::vector<std::string> Words(const std::string& line);

// 127.0.0.n in network byte order.
constexpr std::uint32_t Loopback(int n) {
  return 0x0000007Fu | (static_cast<std::uint32_t>(n) << 24);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the server with the current config_ on a thread of its own.
  void StartServer();
  void StopServer();
  // Log lines received so far (and within a short wait).
  std::vector<std::string> LogLines();
  // Waits until the condition holds (up to 10 s).
  static bool WaitFor(const std::function<bool()>& condition);
  std::size_t TunnelInterfaces() const { return stack_.InterfaceCount() - 1; }

  std::string dir_;
  TServerConfig config_;
  SimulatedStack stack_;
  TAuthText auth_;
  TAuthentication* method_ = &auth_;  // the sign-in method the server uses
  bool concurrent_ = false;           // whether the server may call it from several threads
  std::function<void()> abandon_;     // what the stop calls to end waits on the method
  std::function<void(TTunnelServer&)> prepare_;  // runs before the server starts
  std::unique_ptr<TTunnelServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
  int syslogFd_ = -1;
  std::vector<std::string> log_;
};

}  // namespace v6tunnel::testing
