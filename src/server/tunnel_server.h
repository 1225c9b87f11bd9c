// v6tunneld's engine: listens on TCP, greets each client with a challenge, checks its
// sign-in with an authentication method, builds the server's end of its tunnel and answers
// PING and quit. One thread per session, blocking I/O with time-outs, so a stalled client
// holds only its own thread; the session limit bounds threads and descriptors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth_obj.h"
#include "server/address_pool.h"
#include "server/server_config.h"

namespace v6tunnel {

class TTunnelServer {
 public:
  // `auth` answers CheckChallenge; it must outlive the server.
  TTunnelServer(const TServerConfig& config, TAuthentication& auth);
  ~TTunnelServer();  // stops and waits for every session, as Run's end does
  TTunnelServer(const TTunnelServer&) = delete;
  TTunnelServer& operator=(const TTunnelServer&) = delete;

  // Binds and listens; false with a message when the address cannot be had.
  bool Start(std::string& error);
  // The port listened on (the kernel's choice when the configured port is 0).
  std::uint16_t Port() const { return port_; }
  // Accepts sessions until RequestStop or `stopSignalled` returns true; then ends every
  // session, removing its tunnel, and returns.
  void Run(const std::function<bool()>& stopSignalled = {});
  // Safe from any thread; Run notices within a fraction of a second.
  void RequestStop() noexcept { stop_.store(true); }

  std::size_t SessionCount() const;
  std::size_t SignedInCount() const;

 private:
  struct Session;
  enum class ReadResult { Line, Silent, Slow, Closed, TooLong };
  enum class SignInResult { Up, Refused, Drop };

  void Serve(Session& s);
  void RunSession(Session& s);
  SignInResult SignIn(Session& s, const ShortString& line, const ShortString& challenge);
  ReadResult ReadLine(Session& s, ShortString& line);
  bool Send(Session& s, std::string_view line);
  void Refuse(int fd, const char* reply);
  bool ClaimUser(Session& s, const std::string& key);
  void WaitFailDelay();

  TServerConfig config_;
  TAuthentication& auth_;
  TAddressPool pool_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  std::map<Session*, int> sessions_;       // live sessions and their sockets
  std::map<std::string, Session*> users_;  // signed-in users (lowercased) and their session
  std::vector<Session*> done_;             // ended sessions whose thread Run joins
  bool stopping_ = false;

  std::mutex authMu_;  // the methods leave serialisation to their callers
};

}  // namespace v6tunnel
