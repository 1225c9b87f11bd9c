// v6tunneld's engine: listens on TCP, greets each client with a challenge, checks its
// sign-in with an authentication method, builds the server's end of its tunnel and answers
// PING and quit. Every control connection lives on one event loop (the thread that calls
// Run) as a small state machine with deadlines of its own, so a stalled client holds only its
// own connection; slow work runs on a few worker threads made at the start: the
// authentication method's checks on one set, building and removing tunnels on another, with
// the results handed back to the loop. No thread is made per session. Connections not yet
// signed in (TSignInSlots), guesses (TSignInGuard) and sign-ins waiting on the authentication
// method have limits of their own, so hostile clients cannot crowd out users who sign in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth_obj.h"
#include "datapath/udp_hub.h"
#include "net/tls_channel.h"
#include "server/address_pool.h"
#include "server/server_config.h"
#include "server/sign_in_guard.h"
#include "server/sign_in_line.h"
#include "server/sign_in_slots.h"
#include "server/worker_pool.h"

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

  // TLS for the control channel: with a context, the greeting offers "tls" and a client that
  // answers "starttls" gets the dialogue afresh inside TLS; null offers none. New
  // connections take the context set last; safe from any thread.
  void SetTls(std::shared_ptr<TTlsContext> context);
  bool TlsOffered() const;

  // Safe from any thread; Run notices within a fraction of a second.
  void RequestStop() noexcept;

  // At most `n` worker threads are made at Run's start, as if the system refused the rest
  // (with none, the loop does the slow work itself). Set before Run.
  void LimitWorkerThreads(int n) { threadLimit_ = n; }
  // Worker threads running (authentication, tunnels, TLS handshakes).
  int WorkerThreads() const { return workerThreads_.load(); }

  // A signed-in session as the operator sees it.
  struct SessionStatus {
    std::string user;      // as signed in, log-safe
    std::string peerText;  // client address:port
    IPv6Address clientV6{};
    std::int64_t since = 0;  // Unix time of the sign-in
    std::int32_t iface = 0;  // the tunnel's interface number
    std::string prefix;      // the routed prefix ("2001:db8:1::/64"), empty when none
  };
  // The signed-in sessions with a tunnel, oldest first.
  std::vector<SessionStatus> Status() const;

  std::size_t SessionCount() const;
  std::size_t SignedInCount() const;
  // Connections not yet signed in; sign-ins waiting on the authentication method now.
  int UnauthenticatedCount() const { return slots_.Count(); }
  int AuthWaiting() const { return authWaiting_.load(); }

 private:
  struct Session;
  enum class Next { Read, Close, Tls };

  void Loop(const std::function<bool()>& stopSignalled);
  void LoopOnce(int maxWaitMs);
  void Accept();
  void Refuse(int fd, const char* reply);
  void Watch(Session& s, std::uint32_t events);
  void SetTimer(Session& s, std::chrono::steady_clock::time_point at);
  void ClearTimer(Session& s);
  void OnTimer(Session& s);
  void OnReadable(Session& s);
  void ProcessInput(Session& s);
  void HandleLine(Session& s, const ShortString& line);
  // The greeting with a new challenge and the offers.
  bool Greet(Session& s);
  void StartTls(Session& s);
  void StepHandshake(Session& s);
  void HandshakeStepped(Session& s);
  // Queues a line for the client and sends what the socket takes; false when it failed.
  bool Queue(Session& s, std::string_view line);
  void Flush(Session& s);
  // Once the queued lines are out: read on, or end the session.
  void Proceed(Session& s, Next next);
  // The sign-in is refused with `reply`; the client may still quit.
  void RefuseSignIn(Session& s, const char* reply);
  // The connection, not signed in, waits for its next line from now on.
  void AwaitLine(Session& s);
  // When the wait of a reading connection ends, and the log's words for it.
  std::chrono::steady_clock::time_point ReadDeadline(const Session& s, const char** why) const;
  // Whether the authentication method's queue is too long to take another sign-in.
  bool AuthQueueFull();
  void ReplyAfterDelay(Session& s, const char* reply, bool drop);
  void SignIn(Session& s, const ShortString& line);
  void Authenticate(Session& s);
  void AuthDone(Session& s);
  void Claim(Session& s);
  void BuildDone(Session& s);
  void DropClaim(Session& s);
  void End(Session& s);
  void Finish(Session* s);
  void ToLoop(std::function<void()> done);
  bool CheckChallenge(Session& s);
  // The routed prefix a sign-in that asked for one gets: the method's, else one of the pool.
  void TakePrefix(Session& s);

  TServerConfig config_;
  TAuthentication& auth_;
  bool authConcurrent_;
  std::function<void()> abandonAuth_;
  std::function<std::size_t()> bulkTeardown_;
  std::atomic<int> authWaiting_{0};
  TAddressPool pool_;
  TAddressPool prefixes_;  // routed prefixes; offered only with a prefix pool
  TSignInGuard guard_;
  TSignInSlots slots_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  UdpJoin udpJoin_;
  datapath::UdpHub hub_;
  std::uint16_t udpPort_ = 0;  // host order; 0 while nothing is offered
  std::atomic<bool> stop_{false};

  int threadLimit_ = -1;
  std::atomic<int> workerThreads_{0};
  TWorkerPool authWorkers_, tunnelWorkers_, tlsWorkers_;

  // The loop's own state, touched by the loop's thread only.
  int epollFd_ = -1;
  int wakeFd_ = -1;  // eventfd: results to take, or a stop request
  bool listening_ = false;
  std::chrono::steady_clock::time_point acceptAgain_{};  // out of descriptors: pause accepting
  std::multimap<std::chrono::steady_clock::time_point, Session*> timers_;
  std::multimap<std::string, Session*> claims_;  // sign-ins waiting for a user's old session
  std::vector<Session*> ended_;                  // ended sessions without a tunnel to remove
  std::vector<Session*> readAgain_;              // TLS holds bytes the socket does not show
  std::deque<std::chrono::steady_clock::time_point> authQueued_;  // posted, maybe started
  std::uint64_t authPosted_ = 0;
  std::atomic<std::uint64_t> authStarted_{0};  // checks a worker has begun
  std::size_t live_ = 0;                       // sessions not yet finished

  std::mutex doneMu_;  // results of the workers for the loop
  std::vector<std::function<void()>> done_;

  mutable std::mutex mu_;                     // guards what follows (read by other threads)
  std::map<Session*, int> sessions_;          // live sessions and their sockets
  std::map<std::string, Session*> users_;     // signed-in users (lowercased) and their session
  std::map<Session*, SessionStatus> status_;  // sessions with a tunnel
  bool stopping_ = false;

  std::mutex authMu_;  // the methods leave serialisation to their callers

  mutable std::mutex tlsMu_;
  std::shared_ptr<TTlsContext> tls_;
};

}  // namespace v6tunnel
