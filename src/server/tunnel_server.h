// v6tunneld's engine: listens on TCP, greets each client with a challenge, checks its
// sign-in with an authentication method, builds the server's end of its tunnel and answers
// PING and quit. One thread per session, blocking I/O with time-outs, so a stalled client
// holds only its own thread; the session limit bounds threads and descriptors. Connections
// not yet signed in, guesses and sign-ins waiting on the authentication method have limits
// of their own (TSignInGuard), so hostile clients cannot crowd out users who sign in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth_obj.h"
#include "datapath/udp_hub.h"
#include "server/address_pool.h"
#include "server/server_config.h"
#include "server/sign_in_guard.h"
#include "server/sign_in_line.h"

namespace v6tunnel {

class TTunnelServer {
 public:
  // `auth` answers CheckChallenge; it must outlive the server. Its calls are serialised
  // unless `concurrent` says it takes calls from several threads at once; `abandon`, when
  // given, makes calls that wait on the network end soon (the stop calls it).
  TTunnelServer(const TServerConfig& config, TAuthentication& auth, bool concurrent = false,
                std::function<void()> abandon = {});
  ~TTunnelServer();  // stops and waits for every session, as Run's end does
  TTunnelServer(const TTunnelServer&) = delete;
  TTunnelServer& operator=(const TTunnelServer&) = delete;

  // Binds the address without listening yet; false with a message when it cannot be had.
  bool Bind(std::string& error);
  // Binds (unless done) and listens; false with a message when the address cannot be had.
  bool Start(std::string& error);
  // The port listened on (the kernel's choice when the configured port is 0).
  std::uint16_t Port() const { return port_; }
  // Accepts sessions until RequestStop or `stopSignalled` returns true; then ends every
  // session, removing its tunnel, and returns.
  void Run(const std::function<bool()>& stopSignalled = {});
  // Called once when Run stops, before the sessions end: a stack that can remove every
  // tunnel in one batch does it here (returning how many), and the sessions' own removals
  // are then quick.
  void SetBulkTeardown(std::function<std::size_t()> teardown) {
    bulkTeardown_ = std::move(teardown);
  }
  // The IPv6-in-UDP transport: join(iface, token) joins a session's tunnel end to Hub() under
  // its token (0, or negative on failure). Set before Bind: with the "udp" setting on, Bind
  // then opens the hub's port, the greeting offers it and each session that gets its tunnel
  // gets a token. Without it nothing is offered.
  using UdpJoin = std::function<int(std::int32_t iface, const std::uint8_t token[8])>;
  void SetUdpJoin(UdpJoin join) { udpJoin_ = std::move(join); }
  datapath::UdpHub& Hub() { return hub_; }
  // The UDP port offered (0 when none).
  std::uint16_t UdpPort() const { return udpPort_; }
  // Datagrams without the token of a session, dropped since the start.
  std::uint64_t UnknownTokens() const { return hub_.figures().unknownToken; }

  // Safe from any thread; Run notices within a fraction of a second.
  void RequestStop() noexcept { stop_.store(true); }

  // A signed-in session as the operator sees it.
  struct SessionStatus {
    std::string user;      // as signed in, log-safe
    std::string peerText;  // client address:port
    IPv6Address clientV6{};
    std::int64_t since = 0;  // Unix time of the sign-in
    std::int32_t iface = 0;  // the tunnel's interface number
  };
  // The signed-in sessions with a tunnel, oldest first.
  std::vector<SessionStatus> Status() const;

  std::size_t SessionCount() const;
  std::size_t SignedInCount() const;
  // Connections not yet signed in; sign-ins waiting on the authentication method now.
  int UnauthenticatedCount() const { return guard_.Unauthenticated(); }
  int AuthWaiting() const { return authWaiting_.load(); }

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
  // Waits until `at` or the stop; false when stopping.
  bool WaitUntil(std::chrono::steady_clock::time_point at);
  bool CheckChallenge(const TSignIn& in, const ShortString& challenge, bool& decided);

  TServerConfig config_;
  TAuthentication& auth_;
  bool authConcurrent_;
  std::function<void()> abandonAuth_;
  std::function<std::size_t()> bulkTeardown_;
  std::atomic<int> authWaiting_{0};
  TAddressPool pool_;
  TSignInGuard guard_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  UdpJoin udpJoin_;
  datapath::UdpHub hub_;
  std::uint16_t udpPort_ = 0;  // host order; 0 while nothing is offered
  std::atomic<bool> stop_{false};

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  std::map<Session*, int> sessions_;          // live sessions and their sockets
  std::map<std::string, Session*> users_;     // signed-in users (lowercased) and their session
  std::vector<Session*> done_;                // ended sessions whose thread Run joins
  std::map<Session*, SessionStatus> status_;  // sessions with a tunnel
  bool stopping_ = false;

  std::mutex authMu_;  // the methods leave serialisation to their callers
};

}  // namespace v6tunnel
