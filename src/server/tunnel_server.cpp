#include "server/tunnel_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "auth/authrad.h"
#include "platform/socket_errors.h"
#include "platform/sockets.h"
#include "server/control_io.h"
#include "server/server_log.h"
#include "server/sign_in_line.h"
#include "tunnel/WinsockExt.h"
#include "tunnel/tunnel_serv2.h"
#include "util/hex.h"
#include "util/strstuff.h"

namespace v6tunnel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxLine = 255;
// Worker threads: a method that takes calls side by side gets several (each waits on the
// network for its sign-in), one that does not gets one; tunnels are built and removed on two.
constexpr int kAuthWorkers = 8;
constexpr int kTunnelWorkers = 2;
// TLS handshakes (their public-key work) run beside the loop when TLS is offered at the start.
constexpr int kTlsWorkers = 4;
// How long a new sign-in waits for the user's old session to go.
constexpr auto kClaimWait = std::chrono::seconds(10);
// The longest sleep of the loop, so that a stop by signal is noticed promptly.
constexpr int kTickMs = 200;
// True when prefix/length lies inside pool/poolLength.
bool InPrefix(const IPv6Address& prefix, int length, const IPv6Address& pool, int poolLength) {
  if (length < poolLength) return false;
  for (int bit = 0; bit < poolLength; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((prefix.bytes[bit / 8] & mask) != (pool.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

ShortString NewChallenge() {
  std::random_device random;
  ShortString text;
  for (int i = 0; i < 4; ++i) text += Hex8(random()).view();
  return text;
}

std::string PeerText(IPv4Value addr, std::uint16_t port) {
  return std::string(IPv4ToText(addr).view()) + ":" + std::to_string(port);
}

TGuardLimits GuardLimits(const TServerConfig& c) {
  TGuardLimits limits;
  limits.delayMs = c.failDelayMs;
  limits.delayMaxMs = c.failDelayMaxMs;
  limits.sharedMaxMs = c.failDelayNameMs;
  limits.forgetMs = c.failForgetMs;
  return limits;
}

TSlotLimits SlotLimits(const TServerConfig& c) {
  TSlotLimits limits;
  limits.perSource = c.maxPerSource;
  limits.perNetwork = c.maxPerNetwork;
  limits.total = c.maxUnauthenticated;
  return limits;
}

std::uint64_t SlotId(const void* session) { return reinterpret_cast<std::uintptr_t>(session); }

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// One control connection: what it waits for, and its deadline.
enum class Phase {
  Reading,    // for the next line (silence and line deadlines)
  Sending,    // for the socket to take the queued lines (send deadline)
  Delay,      // the fail delay before a refusal goes out
  Scheduled,  // the guard's time for the sign-in to be checked
  Auth,       // the authentication method (a worker)
  Claim,      // the user's old session to go
  Build,      // the tunnel being built (a worker)
  Handshake,  // the TLS handshake, waiting for the socket (line deadline)
  TlsWork,    // the TLS handshake's next step (a worker)
  Ending,     // the tunnel being removed (a worker), then gone
};

struct TTunnelServer::Session {
  int fd = -1;
  IPv4Value peer = 0, local = 0;
  std::string peerText;
  std::string user;  // lowercased, once signed in
  char buffer[2 * kMaxLine + 2];
  std::size_t start = 0, end = 0;
  Clock::time_point deadline;   // silence
  Clock::time_point lineStart;  // when the first bytes of the pending partial line came
  Clock::time_point idleSince;  // not signed in: when its wait for a line began
  bool kicked = false;
  bool signingIn = false;  // counted by the guard as not yet signed in
  bool up = false, refused = false;
  bool inInput = false;     // ProcessInput is running for it
  bool endPending = false;  // ended while a worker had it
  Phase phase = Phase::Reading;
  std::uint32_t events = 0;  // what the loop watches the socket for
  bool hasTimer = false;
  std::multimap<Clock::time_point, Session*>::iterator timer;
  std::string out;  // queued for the client
  std::size_t outAt = 0;
  Next next = Next::Read;
  ShortString challenge;
  // The sign-in under way.
  TSignIn in;
  std::string name, key;
  const char* reply = nullptr;  // held back by the fail delay
  std::string refusal;          // a refusal made for this sign-in
  bool dropAfterReply = false;
  bool authOk = false, decided = false;
  TAddressPair pair;
  // The routed prefix: from the method's answer or the pool, and its route once built.
  TRadiusPrefix granted;
  IPv6Address prefix{};
  int prefixLength = 0;  // 0: none
  bool prefixFromPool = false;
  std::int32_t prefixRoute = 0;
  int joined = 0;
  std::uint8_t token[datapath::kTokenLen]{};
  std::unique_ptr<TIPv6Tunnel> tunnel;
  std::shared_ptr<TTlsContext> tlsOffer;  // the context offered in the greeting
  std::unique_ptr<TTlsChannel> tls;
  TTlsStep tlsStep = TTlsStep::WantRead;
  bool keyed = false;  // the UDP keep-alives' key, from the TLS session
  std::uint8_t udpKey[datapath::kKeepAliveKeyLen]{};
};

TTunnelServer::TTunnelServer(const TServerConfig& config, TAuthentication& auth, bool concurrent,
                             std::function<void()> abandon)
    : config_(config),
      auth_(auth),
      authConcurrent_(concurrent),
      abandonAuth_(std::move(abandon)),
      pool_(config.poolPrefix, config.poolLength),
      prefixes_(config.prefixPool, config.prefixPoolLength, config.prefixLength),
      guard_(GuardLimits(config)),
      slots_(SlotLimits(config)),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TTunnelServer::~TTunnelServer() {
  if (listenFd_ >= 0) platform::SocketClose(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void TTunnelServer::RequestStop() noexcept {
  stop_.store(true);
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  }
}

void TTunnelServer::ToLoop(std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lock(doneMu_);
    done_.push_back(std::move(done));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

bool TTunnelServer::Bind(std::string& error) {
  if (listenFd_ >= 0) return true;
  int fd = platform::SocketOpen(2, 1, 0);
  if (fd < 0) {
    error = "cannot open a socket: " + platform::SystemErrorText(-fd);
    return false;
  }
  platform::SocketSetFlag(fd, platform::SocketFlag::kReuseAddr, true);
  int rc = platform::SocketBind(
      fd, config_.listenAddress,
      static_cast<std::uint16_t>((config_.listenPort >> 8) | (config_.listenPort << 8)));
  if (rc < 0) {
    error = "cannot listen on " + PeerText(config_.listenAddress, config_.listenPort) + ": " +
            platform::SystemErrorText(-rc);
    platform::SocketClose(fd);
    return false;
  }
  listenFd_ = platform::SocketToTop(fd);
  if (config_.udp && udpJoin_) {
    // The listen port by default; a listen port of 0 leaves the UDP one to the kernel too.
    std::uint16_t want = config_.udpPort ? config_.udpPort : config_.listenPort;
    rc = hub_.Open(config_.listenAddress, static_cast<std::uint16_t>((want >> 8) | (want << 8)));
    if (rc < 0) {
      error = "cannot open UDP port " + PeerText(config_.listenAddress, want) + ": " +
              platform::SystemErrorText(-rc) + " (the \"udp\" setting chooses another port or off)";
      platform::SocketClose(listenFd_);
      listenFd_ = -1;
      return false;
    }
  }
  return true;
}

bool TTunnelServer::Start(std::string& error) {
  if (!Bind(error)) return false;
  // Room for a burst of connections as large as a busy server's sign-ins at once.
  int rc = platform::SocketListen(listenFd_, 1024);
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  if (rc == 0) rc = platform::SocketLocalName(listenFd_, &addr, &port);
  if (rc < 0) {
    error = "cannot listen on " + PeerText(config_.listenAddress, config_.listenPort) + ": " +
            platform::SystemErrorText(-rc);
    platform::SocketClose(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  std::string udp;
  if (hub_.IsOpen()) {
    rc = hub_.Start();
    if (rc < 0) {
      error = "cannot receive on the UDP port: " + platform::SystemErrorText(-rc);
      hub_.Stop();
      platform::SocketClose(listenFd_);
      listenFd_ = -1;
      return false;
    }
    udpPort_ = static_cast<std::uint16_t>((hub_.Port() >> 8) | (hub_.Port() << 8));
    udp = ", IPv6 in UDP on port " + std::to_string(udpPort_);
  }
  ServerLog("listening on " + PeerText(addr, port_) + ", at most " +
            std::to_string(config_.maxSessions) + " sessions, " +
            std::to_string(config_.maxUnauthenticated) + " signing in (" +
            std::to_string(config_.maxPerSource) + " per address, " +
            std::to_string(config_.maxPerNetwork) + " per /24)" + udp);
  return true;
}

std::vector<TTunnelServer::SessionStatus> TTunnelServer::Status() const {
  std::vector<SessionStatus> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.reserve(status_.size());
    for (const auto& [session, status] : status_) out.push_back(status);
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionStatus& a, const SessionStatus& b) {
    return a.since < b.since;
  });
  return out;
}

std::size_t TTunnelServer::SessionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

std::size_t TTunnelServer::SignedInCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_.size();
}

void TTunnelServer::Run(const std::function<bool()>& stopSignalled) {
  // The workers are made here, on the thread that runs the loop, so that they share its
  // network namespace.
  int budget = threadLimit_ < 0 ? kAuthWorkers + kTunnelWorkers : threadLimit_;
  const int wantAuth =
      authConcurrent_ ? std::max(1, std::min(kAuthWorkers, config_.maxAuthWaits)) : 1;
  int made = authWorkers_.Start(wantAuth, &budget);
  made += tunnelWorkers_.Start(kTunnelWorkers, &budget);
  const int wantTls = TlsOffered() ? kTlsWorkers : 0;
  made += tlsWorkers_.Start(wantTls, &budget);
  workerThreads_.store(made);
  if (made < wantAuth + kTunnelWorkers + wantTls)
    ServerLog(LogLevel::Warning, "only " + std::to_string(made) + " of " +
                                     std::to_string(wantAuth + kTunnelWorkers + wantTls) +
                                     " worker threads could be made; the rest of the work is "
                                     "done between connections");
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) {
    ServerLog(LogLevel::Error, "no event loop: " + std::string(std::strerror(errno)));
    stop_.store(true);
  } else {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &wakeFd_;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &e);
    SetNonBlocking(listenFd_);
    e.data.ptr = nullptr;
    listening_ = epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &e) == 0;
  }
  Loop(stopSignalled);

  if (listening_ && epollFd_ >= 0) epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
  listening_ = false;
  platform::SocketClose(listenFd_);
  listenFd_ = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  if (bulkTeardown_) {
    auto start = Clock::now();
    if (std::size_t n = bulkTeardown_()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      ServerLog(LogLevel::Notice, std::to_string(n) + " tunnels removed together in " +
                                      std::to_string(ms.count()) + " ms");
    }
  }
  // Every session ends: those reading see their socket closed, those waiting stop waiting;
  // sign-ins waiting on the network give up.
  std::vector<Session*> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [session, fd] : sessions_) {
      platform::SocketShutdown(fd, 2);
      all.push_back(session);
    }
  }
  for (Session* s : all)
    if (s->phase == Phase::Delay || s->phase == Phase::Scheduled || s->phase == Phase::Claim)
      End(*s);
  if (abandonAuth_) abandonAuth_();
  while (live_ > 0 && epollFd_ >= 0) LoopOnce(kTickMs);
  authWorkers_.Stop();
  tunnelWorkers_.Stop();
  tlsWorkers_.Stop();
  workerThreads_.store(0);
  // Results of jobs that ran at the very end.
  while (live_ > 0 || !done_.empty()) LoopOnce(0);
  if (epollFd_ >= 0) close(epollFd_);
  epollFd_ = -1;
  if (hub_.IsOpen()) {
    hub_.Stop();
    ServerLog(std::to_string(hub_.figures().unknownToken) +
              " UDP datagrams with an unknown token dropped" +
              (hub_.figures().unproven ? ", " + std::to_string(hub_.figures().unproven) +
                                             " of TLS sessions from elsewhere without their key"
                                       : std::string()));
  }
  ServerLog("stopped");
}

void TTunnelServer::Loop(const std::function<bool()>& stopSignalled) {
  while (!stop_.load() && !(stopSignalled && stopSignalled())) {
    if (!listening_ && listenFd_ >= 0 && Clock::now() >= acceptAgain_) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = nullptr;
      listening_ = epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &e) == 0;
    }
    LoopOnce(kTickMs);
  }
}

void TTunnelServer::LoopOnce(int maxWaitMs) {
  int waitMs = maxWaitMs;
  if (!timers_.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
    waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, maxWaitMs));
  }
  if (!ended_.empty() || !readAgain_.empty()) waitMs = 0;
  epoll_event events[256];
  int n = epoll_wait(epollFd_, events, 256, waitMs);
  for (int i = 0; i < n; ++i) {
    void* p = events[i].data.ptr;
    if (p == nullptr) {
      Accept();
    } else if (p == &wakeFd_) {
      std::uint64_t count;
      [[maybe_unused]] auto r = read(wakeFd_, &count, sizeof count);
    } else {
      auto* s = static_cast<Session*>(p);
      if (s->phase == Phase::Reading)
        OnReadable(*s);
      else if (s->phase == Phase::Sending)
        Flush(*s);
      else if (s->phase == Phase::Handshake)
        StepHandshake(*s);
    }
  }
  // Bytes TLS holds already: read on as if the socket showed them.
  if (!readAgain_.empty()) {
    std::vector<Session*> again;
    again.swap(readAgain_);
    for (Session* s : again)
      if (s->phase == Phase::Reading) OnReadable(*s);
  }
  // Results of the workers.
  std::vector<std::function<void()>> done;
  {
    std::lock_guard<std::mutex> lock(doneMu_);
    done.swap(done_);
  }
  for (auto& d : done) d();
  // Deadlines reached.
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Session* s = timers_.begin()->second;
    timers_.erase(timers_.begin());
    s->hasTimer = false;
    OnTimer(*s);
  }
  while (!ended_.empty()) {
    std::vector<Session*> ended;
    ended.swap(ended_);
    for (Session* s : ended) Finish(s);
  }
}

void TTunnelServer::Accept() {
  // A bounded batch per turn, so that a flood of connections does not starve the others.
  for (int i = 0; i < 64; ++i) {
    std::uint32_t peer = 0;
    std::uint16_t peerPort = 0;
    int fd = platform::SocketAccept(listenFd_, &peer, &peerPort);
    if (fd < 0) {
      // Out of descriptors: give sessions time to end rather than spin.
      if (fd == -platform::wsa::WSAEMFILE || fd == -platform::wsa::WSAENOBUFS) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
        listening_ = false;
        acceptAgain_ = Clock::now() + std::chrono::milliseconds(100);
      }
      return;
    }
    SetNonBlocking(fd);
    auto* s = new Session;
    s->fd = fd;
    s->peer = peer;
    s->peerText = PeerText(peer, static_cast<std::uint16_t>((peerPort >> 8) | (peerPort << 8)));
    std::uint16_t localPort = 0;
    platform::SocketLocalName(fd, &s->local, &localPort);
    bool full;
    {
      std::lock_guard<std::mutex> lock(mu_);
      full = sessions_.size() >= static_cast<std::size_t>(config_.maxSessions);
      if (!full) sessions_[s] = fd;
    }
    if (full) {
      ServerLog(LogLevel::Warning, "session limit reached, refused " + s->peerText);
      Refuse(fd, "-ERR too many sessions, try again later.");
      delete s;
      continue;
    }
    const auto now = Clock::now();
    std::uint64_t evicted = 0;
    const TSignInSlots::Admit admit = slots_.Open(SlotId(s), peer, now, evicted);
    if (admit != TSignInSlots::Admit::Ok) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        sessions_.erase(s);
      }
      const bool perSource = admit == TSignInSlots::Admit::PerSource;
      const bool perNetwork = admit == TSignInSlots::Admit::PerNetwork;
      ServerLog(LogLevel::Warning,
                std::string(perSource    ? "limit of connections signing in per address"
                            : perNetwork ? "limit of connections signing in per /24"
                                         : "limit of connections signing in") +
                    " reached, refused " + s->peerText);
      Refuse(fd, perSource    ? "-ERR too many connections from your address, try again later."
                 : perNetwork ? "-ERR too many connections from your network, try again later."
                              : "-ERR too many sign-ins under way, try again later.");
      delete s;
      continue;
    }
    if (evicted) {
      // The longest idle connection of the most crowded /24 gives way.
      auto* old = reinterpret_cast<Session*>(static_cast<std::uintptr_t>(evicted));
      old->signingIn = false;
      ServerLog(LogLevel::Warning, "limit of connections signing in reached, " + old->peerText +
                                       " idle longest in the most crowded /24, dropped");
      Queue(*old, "-ERR too many sign-ins under way, try again later.");
      Proceed(*old, Next::Close);
    }
    ++live_;
    s->signingIn = true;
    s->idleSince = now;
    s->deadline = now + std::chrono::milliseconds(3 * std::uint64_t{config_.keepAliveMs});
    {
      std::lock_guard<std::mutex> lock(tlsMu_);
      s->tlsOffer = tls_;
    }
    if (!Greet(*s)) {
      End(*s);
      continue;
    }
    Proceed(*s, Next::Read);
  }
}

bool TTunnelServer::Greet(Session& s) {
  s.challenge = NewChallenge();
  // The offers stand after the challenge, where clients that know nothing of them stop
  // reading; inside TLS "tls" is not offered again.
  std::string greeting = "+OK " + std::string(s.challenge.view());
  if (udpPort_) greeting += " udp=" + std::to_string(udpPort_);
  if (config_.prefixPoolLength > 0) greeting += " prefix";
  if (s.tlsOffer && !s.tls) greeting += " tls";
  return Queue(s, greeting);
}

void TTunnelServer::Refuse(int fd, const char* reply) {
  // A fresh socket takes one short line at once.
  std::string line = std::string(reply) + "\r\n";
  [[maybe_unused]] auto n = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  platform::SocketClose(fd);
}

void TTunnelServer::Watch(Session& s, std::uint32_t events) {
  if (events == s.events) return;
  epoll_event e{};
  e.events = events;
  e.data.ptr = &s;
  epoll_ctl(epollFd_,
            s.events == 0 ? EPOLL_CTL_ADD
            : events == 0 ? EPOLL_CTL_DEL
                          : EPOLL_CTL_MOD,
            s.fd, &e);
  s.events = events;
}

void TTunnelServer::SetTimer(Session& s, Clock::time_point at) {
  if (s.hasTimer) {
    if (s.timer->first == at) return;
    timers_.erase(s.timer);
  }
  s.timer = timers_.emplace(at, &s);
  s.hasTimer = true;
}

void TTunnelServer::ClearTimer(Session& s) {
  if (s.hasTimer) timers_.erase(s.timer);
  s.hasTimer = false;
}

void TTunnelServer::OnTimer(Session& s) {
  switch (s.phase) {
    case Phase::Reading: {
      const char* why = "";
      const auto at = ReadDeadline(s, &why);
      if (Clock::now() < at) {
        SetTimer(s, at);
        return;
      }
      ServerLog(s.peerText + why);
      Queue(s, "-ERR timed out.");
      Proceed(s, Next::Close);
      return;
    }
    case Phase::Sending:  // the client takes nothing within the send time-out
      End(s);
      return;
    case Phase::Handshake:
    case Phase::TlsWork:
      ServerLog(s.peerText + " did not finish the TLS handshake in time, dropped");
      End(s);
      return;
    case Phase::Delay:
      if (Queue(s, s.reply)) {
        if (!s.dropAfterReply) AwaitLine(s);
        Proceed(s, s.dropAfterReply ? Next::Close : Next::Read);
      } else {
        End(s);
      }
      return;
    case Phase::Scheduled:
      Authenticate(s);
      return;
    case Phase::Claim: {
      DropClaim(s);
      RefuseSignIn(s, "-ERR user already connected.");
      return;
    }
    default:
      return;
  }
}

void TTunnelServer::OnReadable(Session& s) {
  std::memmove(s.buffer, s.buffer + s.start, s.end - s.start);
  s.end -= s.start;
  s.start = 0;
  if (s.end == 0) s.lineStart = Clock::now();
  bool wantWrite = false;
  long n = ControlReceive(s.fd, s.tls.get(), s.buffer + s.end, sizeof s.buffer - s.end, wantWrite);
  if (n == kIoWouldBlock) {
    if (wantWrite) Watch(s, EPOLLIN | EPOLLOUT);
    return;
  }
  if (n <= 0) {
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping = stopping_;
    }
    ServerLog(s.peerText + (stopping   ? " closed: server stopping"
                            : s.kicked ? " closed: the user signed in again"
                                       : " closed the connection"));
    End(s);
    return;
  }
  s.end += static_cast<std::size_t>(n);
  ProcessInput(s);
}

void TTunnelServer::ProcessInput(Session& s) {
  if (s.inInput) return;  // the caller's loop goes on
  s.inInput = true;
  while (s.phase == Phase::Reading) {
    // A line ends at CR or LF; the empty lines between (CR LF) are skipped.
    bool got = false, tooLong = false;
    ShortString line;
    for (std::size_t i = s.start; i < s.end; ++i) {
      char c = s.buffer[i];
      if (c != '\r' && c != '\n') continue;
      std::size_t len = i - s.start;
      if (len > kMaxLine) {
        tooLong = true;
        break;
      }
      line.Assign(std::string_view(s.buffer + s.start, len));
      s.start = i + 1;
      if (len == 0) continue;
      s.deadline = Clock::now() + std::chrono::milliseconds(3 * std::uint64_t{config_.keepAliveMs});
      s.lineStart = Clock::now();  // for what came after the line end
      got = true;
      break;
    }
    if (!got && (tooLong || s.end - s.start > kMaxLine)) {
      ServerLog(s.peerText + " sent an over-long line, dropped");
      Queue(s, "-ERR line too long.");
      Proceed(s, Next::Close);
      break;
    }
    if (got) {
      HandleLine(s, line);
      continue;
    }
    Watch(s, EPOLLIN);
    const char* why = "";
    SetTimer(s, ReadDeadline(s, &why));
    if (s.tls && s.tls->Pending() && s.end < sizeof s.buffer) readAgain_.push_back(&s);
    break;
  }
  s.inInput = false;
}

void TTunnelServer::HandleLine(Session& s, const ShortString& line) {
  ShortString word = FirstWord(line);
  if (word.view() == "quit") {
    Queue(s, "+OK bye");
    ServerLog(s.peerText + " quit");
    Proceed(s, Next::Close);
    return;
  }
  if (s.up && word.view() == "PING") {
    if (!Queue(s, "+OK")) {
      End(s);
      return;
    }
    Proceed(s, Next::Read);
    return;
  }
  if (word.view() == "starttls" && s.tlsOffer && !s.tls && !s.up && !s.refused) {
    if (s.start < s.end && s.buffer[s.start] == '\n') ++s.start;  // its line end
    if (s.start != s.end) {
      // Bytes after the request would count as if they came from inside TLS.
      ServerLog(s.peerText + " sent more after starttls, dropped");
      Queue(s, "-ERR unexpected line.");
      Proceed(s, Next::Close);
      return;
    }
    s.start = s.end = 0;
    if (!Queue(s, "+OK starttls")) {
      End(s);
      return;
    }
    Proceed(s, Next::Tls);
    return;
  }
  if (!s.up && !s.refused && word.view() == "tunnel") {
    SignIn(s, line);
    return;
  }
  ServerLog(s.peerText + " sent an unexpected line, dropped");
  Queue(s, "-ERR unexpected line.");
  Proceed(s, Next::Close);
}

bool TTunnelServer::Queue(Session& s, std::string_view line) {
  if (s.outAt == s.out.size()) {
    s.out.clear();
    s.outAt = 0;
  }
  s.out += line;
  s.out += "\r\n";
  while (s.outAt < s.out.size()) {
    long n = ControlSend(s.fd, s.tls.get(), s.out.data() + s.outAt, s.out.size() - s.outAt);
    if (n == kIoWouldBlock) break;
    if (n <= 0) return false;
    s.outAt += static_cast<std::size_t>(n);
  }
  return true;
}

void TTunnelServer::Flush(Session& s) {
  while (s.outAt < s.out.size()) {
    long n = ControlSend(s.fd, s.tls.get(), s.out.data() + s.outAt, s.out.size() - s.outAt);
    if (n == kIoWouldBlock) return;
    if (n <= 0) {
      End(s);
      return;
    }
    s.outAt += static_cast<std::size_t>(n);
  }
  Proceed(s, s.next);
}

void TTunnelServer::Proceed(Session& s, Next next) {
  if (s.phase == Phase::Ending) return;
  if (s.outAt < s.out.size()) {
    // The client has not taken everything yet: nothing more is read until it has.
    if (s.phase != Phase::Sending)
      SetTimer(s, Clock::now() + std::chrono::milliseconds(config_.sendTimeoutMs));
    s.phase = Phase::Sending;
    s.next = next;
    Watch(s, EPOLLOUT);
    return;
  }
  if (next == Next::Close) {
    End(s);
    return;
  }
  if (next == Next::Tls) {
    StartTls(s);
    return;
  }
  s.phase = Phase::Reading;
  ProcessInput(s);
}

void TTunnelServer::StartTls(Session& s) {
  s.tls = ServerChannel(s.fd, s.tlsOffer);
  s.phase = Phase::Handshake;
  // Its place is kept while the handshake runs (a worker may hold the channel).
  slots_.Busy(SlotId(&s));
  SetTimer(s, Clock::now() + std::chrono::milliseconds(
                                 std::min(config_.lineTimeoutMs, config_.signInTimeoutMs)));
  StepHandshake(s);
}

void TTunnelServer::StepHandshake(Session& s) {
  s.phase = Phase::TlsWork;
  Watch(s, 0);
  Session* p = &s;
  tlsWorkers_.Post([this, p] {
    p->tlsStep = p->tls->Handshake();
    ToLoop([this, p] { HandshakeStepped(*p); });
  });
}

void TTunnelServer::HandshakeStepped(Session& s) {
  s.phase = Phase::Handshake;  // off the worker
  if (s.endPending) {
    End(s);
    return;
  }
  switch (s.tlsStep) {
    case TTlsStep::WantRead:
      Watch(s, EPOLLIN);
      return;
    case TTlsStep::WantWrite:
      Watch(s, EPOLLOUT);
      return;
    case TTlsStep::Done:
      break;
    default:
      ServerLog(s.peerText + " TLS handshake failed: " + s.tls->Failure());
      End(s);
      return;
  }
  ClearTimer(s);
  s.phase = Phase::Reading;
  s.start = s.end = 0;
  s.keyed = s.tls->Export(datapath::kKeepAliveKeyLabel, s.udpKey, sizeof s.udpKey);
  s.deadline = Clock::now() + std::chrono::milliseconds(3 * std::uint64_t{config_.keepAliveMs});
  AwaitLine(s);
  if (!Greet(s)) {
    End(s);
    return;
  }
  Proceed(s, Next::Read);
}

void TTunnelServer::SetTls(std::shared_ptr<TTlsContext> context) {
  std::lock_guard<std::mutex> lock(tlsMu_);
  tls_ = std::move(context);
}

bool TTunnelServer::TlsOffered() const {
  std::lock_guard<std::mutex> lock(tlsMu_);
  return tls_ != nullptr;
}

Clock::time_point TTunnelServer::ReadDeadline(const Session& s, const char** why) const {
  *why = " silent for three keep-alive periods, dropped";
  Clock::time_point at = s.deadline;
  // A line begun must end within the receive time-out, however slowly its bytes trickle in.
  const auto lineEnd = s.lineStart + std::chrono::milliseconds(config_.lineTimeoutMs);
  if (s.end > s.start && lineEnd < at) {
    at = lineEnd;
    *why = " did not end a line within the receive time-out, dropped";
  }
  // Not signed in: clients send their line at once, so a place is not held for long.
  const auto signInEnd = s.idleSince + std::chrono::milliseconds(config_.signInTimeoutMs);
  if (!s.up && signInEnd < at) {
    at = signInEnd;
    *why = " sent no line within the sign-in time-out, dropped";
  }
  return at;
}

void TTunnelServer::AwaitLine(Session& s) {
  s.idleSince = Clock::now();
  if (s.signingIn) slots_.Idle(SlotId(&s), s.idleSince);
}

void TTunnelServer::RefuseSignIn(Session& s, const char* reply) {
  s.refused = true;
  AwaitLine(s);
  if (Queue(s, reply))
    Proceed(s, Next::Read);
  else
    End(s);
}

void TTunnelServer::ReplyAfterDelay(Session& s, const char* reply, bool drop) {
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping = stopping_;
  }
  if (stopping) {
    End(s);
    return;
  }
  s.phase = Phase::Delay;
  s.reply = reply;
  s.dropAfterReply = drop;
  if (!drop) s.refused = true;
  Watch(s, 0);
  SetTimer(s, Clock::now() + std::chrono::milliseconds(config_.failDelayMs));
}

void TTunnelServer::SignIn(Session& s, const ShortString& line) {
  slots_.Busy(SlotId(&s));
  if (!ParseSignIn(line, s.in)) {
    ServerLog(s.peerText + " sent a malformed sign-in, dropped");
    guard_.Failed(s.peer, "", Clock::now());
    ReplyAfterDelay(s, "-ERR malformed sign-in.", true);
    return;
  }
  s.name = std::string(LogSafe(s.in.user).view());
  s.key = std::string(LowerStr(s.in.user).view());
  // Earlier failures of this address or this name make the attempt wait its turn, or refuse
  // it at once with the seconds to wait when that turn is far ahead.
  const TSignInGuard::Turn turn = guard_.Schedule(s.peer, s.key, Clock::now());
  if (turn.refused) {
    ServerLog(LogLevel::Warning, "sign-in of " + s.name + " from " + s.peerText +
                                     " refused unchecked: too many failed sign-ins");
    s.refusal =
        "-ERR too many failed sign-ins, try again in " + std::to_string(turn.seconds) + " s.";
    RefuseSignIn(s, s.refusal.c_str());
    return;
  }
  if (turn.at > Clock::now()) {
    s.phase = Phase::Scheduled;
    Watch(s, 0);
    SetTimer(s, turn.at);
    return;
  }
  Authenticate(s);
}

void TTunnelServer::Authenticate(Session& s) {
  if (authWaiting_.fetch_add(1) >= config_.maxAuthWaits || AuthQueueFull()) {
    authWaiting_.fetch_sub(1);
    ServerLog(LogLevel::Warning,
              "sign-in of " + s.name + " from " + s.peerText +
                  " refused: too many sign-ins waiting for the authentication method");
    RefuseSignIn(s, "-ERR authentication busy, try again later.");
    return;
  }
  s.phase = Phase::Auth;
  Watch(s, 0);
  ClearTimer(s);
  Session* p = &s;
  authQueued_.push_back(Clock::now());
  ++authPosted_;
  authWorkers_.Post([this, p] {
    authStarted_.fetch_add(1);
    p->authOk = CheckChallenge(*p);
    ToLoop([this, p] { AuthDone(*p); });
  });
}

bool TTunnelServer::AuthQueueFull() {
  // The deque holds the post times of checks authPosted_ - size() onwards; those begun go.
  const std::uint64_t started = authStarted_.load();
  while (!authQueued_.empty() && authPosted_ - authQueued_.size() < started)
    authQueued_.pop_front();
  return !authQueued_.empty() &&
         Clock::now() - authQueued_.front() > std::chrono::milliseconds(config_.authQueueMs);
}

void TTunnelServer::AuthDone(Session& s) {
  authWaiting_.fetch_sub(1);
  s.phase = Phase::Reading;  // off the worker
  if (s.endPending) {
    End(s);
    return;
  }
  if (!s.authOk) {
    ServerLog("sign-in of " + s.name + " from " + s.peerText +
              (s.decided ? " refused" : " undecided: no answer from the authentication server"));
    // Only a judged guess counts; an unreachable authentication server is not the client's.
    if (s.decided) guard_.Failed(s.peer, s.key, Clock::now());
    ReplyAfterDelay(
        s, s.decided ? "-ERR sign-in refused." : "-ERR authentication unavailable, try later.",
        false);
    return;
  }
  guard_.Succeeded(s.peer, s.key);
  slots_.Close(SlotId(&s));
  s.signingIn = false;
  Claim(s);
}

void TTunnelServer::Claim(Session& s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      s.phase = Phase::Reading;
      End(s);
      return;
    }
    auto old = users_.find(s.key);
    if (old != users_.end()) {
      // A new sign-in replaces the user's old session (a client that lost its connection).
      old->second->kicked = true;
      platform::SocketShutdown(old->second->fd, 2);
      if (s.phase != Phase::Claim) SetTimer(s, Clock::now() + kClaimWait);
      s.phase = Phase::Claim;
      Watch(s, 0);
      claims_.emplace(s.key, &s);
      return;
    }
    users_[s.key] = &s;
    s.user = s.key;
  }
  ClearTimer(s);
  s.phase = Phase::Reading;
  if (!pool_.Acquire(s.in.user, s.pair)) {
    ServerLog(LogLevel::Warning, "address pool exhausted, " + s.name + " refused");
    RefuseSignIn(s, "-ERR no address free.");
    return;
  }
  TakePrefix(s);
  s.phase = Phase::Build;
  Watch(s, 0);
  Session* p = &s;
  const bool join = udpPort_ != 0;
  tunnelWorkers_.Post([this, p, join] {
    TunnelOwner owner(p->name);
    p->tunnel =
        std::make_unique<TIPv6Tunnel>(p->local, p->peer, p->pair.server, p->pair.client, false, 0);
    if (p->tunnel->SetupFailed()) {
      p->tunnel.reset();
      return ToLoop([this, p] { BuildDone(*p); });
    }
    if (join) {
      p->joined =
          datapath::UdpHub::NewToken(p->token) ? udpJoin_(p->tunnel->InterfaceId, p->token) : -EIO;
      // The token reaches the client only in the reply, after the key is set.
      if (p->joined == 0 && p->keyed) p->joined = hub_.KeyMember(p->token, p->udpKey);
    }
    if (p->prefixLength > 0)
      p->prefixRoute = Stack().IPv6AddRoute(p->prefix.bytes, p->pair.client.bytes, p->prefixLength,
                                            p->tunnel->InterfaceId);
    ToLoop([this, p] { BuildDone(*p); });
  });
}

void TTunnelServer::BuildDone(Session& s) {
  s.phase = Phase::Reading;  // off the worker
  if (s.endPending) {
    End(s);
    return;
  }
  if (!s.tunnel) {
    ServerLog(LogLevel::Warning, "tunnel for " + s.name + " could not be built, sign-in refused");
    RefuseSignIn(s, "-ERR tunnel setup failed.");
    return;
  }
  std::string reply = "+OK " + std::string(IPv4ToText(s.peer).view()) + " " +
                      std::string(IPv4ToText(s.local).view()) + " " +
                      std::string(IPv6ToText(s.pair.client.bytes).view()) + " " +
                      std::string(IPv6ToText(s.pair.server.bytes).view());
  std::string routed;
  if (s.prefixLength > 0 && s.prefixRoute == 0) {
    ServerLog(LogLevel::Warning, "no routed prefix for " + s.name + ": " +
                                     std::string(IPv6ToText(s.prefix.bytes).view()) + "/" +
                                     std::to_string(s.prefixLength) + " is taken or refused");
  } else if (s.prefixLength > 0) {
    routed = std::string(IPv6ToText(s.prefix.bytes).view()) + "/" + std::to_string(s.prefixLength);
  }
  ServerLog(s.name + " signed in from " + s.peerText + (s.tls ? " over TLS: " : ": ") +
            reply.substr(4) +
            (routed.empty() ? "" : ", routed " + routed));
  // After the fifth word, to a client that was offered UDP: the session's token, never logged.
  if (udpPort_) {
    if (s.joined == 0) {
      char text[2 * datapath::kTokenLen + 1];
      datapath::UdpHub::TokenText(s.token, text);
      reply += " token=";
      reply += text;
    } else {
      ServerLog(LogLevel::Warning, "no UDP transport for " + s.name + " (" +
                                       platform::SystemErrorText(s.joined < 0 ? -s.joined : EIO) +
                                       "): 6in4 only");
    }
  }
  // After the fifth word too, to a client that asked for it: the prefix routed to the session.
  if (!routed.empty()) reply += " prefix=" + routed;
  {
    SessionStatus status;
    status.user = s.name;
    status.peerText = s.peerText;
    status.clientV6 = s.pair.client;
    status.since = static_cast<std::int64_t>(std::time(nullptr));
    status.iface = s.tunnel->InterfaceId;
    status.prefix = routed;
    std::lock_guard<std::mutex> lock(mu_);
    status_[&s] = std::move(status);
  }
  s.up = true;
  if (!Queue(s, reply)) {
    End(s);
    return;
  }
  Proceed(s, Next::Read);
}

void TTunnelServer::DropClaim(Session& s) {
  auto [from, to] = claims_.equal_range(s.key);
  for (auto it = from; it != to; ++it)
    if (it->second == &s) {
      claims_.erase(it);
      return;
    }
}

void TTunnelServer::End(Session& s) {
  if (s.phase == Phase::Ending) return;
  if (s.phase == Phase::Auth || s.phase == Phase::Build || s.phase == Phase::TlsWork) {
    s.endPending = true;  // taken up when the worker is done with it
    return;
  }
  if (s.phase == Phase::Claim) {
    DropClaim(s);
  }
  ClearTimer(s);
  Watch(s, 0);
  s.phase = Phase::Ending;
  if (!s.tunnel) {
    ended_.push_back(&s);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_.erase(&s);
  }
  Session* p = &s;
  tunnelWorkers_.Post([this, p] {
    {
      TunnelOwner owner(LogSafe(ShortString(p->user)).view());
      if (p->prefixRoute) Stack().IPv6DelRoute(p->prefixRoute);
      p->prefixRoute = 0;
      p->tunnel.reset();
    }
    ToLoop([this, p] {
      ServerLog("tunnel of " + std::string(LogSafe(ShortString(p->user)).view()) + " removed");
      ended_.push_back(p);
    });
  });
}

void TTunnelServer::Finish(Session* s) {
  if (s->signingIn) slots_.Close(SlotId(s));
  bool released = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto u = users_.find(s->user);
    if (u != users_.end() && u->second == s) {
      // No session of the user is left: its block may go to another user.
      pool_.Release(ShortString(s->user));
      if (s->prefixFromPool) prefixes_.Release(ShortString(s->user));
      users_.erase(u);
      released = true;
    }
    sessions_.erase(s);
    status_.erase(s);
  }
  readAgain_.erase(std::remove(readAgain_.begin(), readAgain_.end(), s), readAgain_.end());
  if (s->tls) s->tls->Close();
  platform::SocketClose(s->fd);
  if (released) {
    // Sign-ins that waited for this session take the user now.
    std::vector<Session*> waiting;
    auto [from, to] = claims_.equal_range(s->user);
    for (auto it = from; it != to; ++it) waiting.push_back(it->second);
    claims_.erase(from, to);
    for (Session* w : waiting) Claim(*w);
  }
  delete s;
  --live_;
}

bool TTunnelServer::CheckChallenge(Session& s) {
  const TSignIn& in = s.in;
  std::unique_lock<std::mutex> lock(authMu_, std::defer_lock);
  if (!authConcurrent_) lock.lock();
  // A RADIUS answer may name the user's routed prefix.
  if (auto* rad = dynamic_cast<TAuthRad*>(&auth_); rad && in.wantsPrefix)
    return rad->CheckChallengeFor(in.user, "", "", s.challenge, in.response, in.ident, s.decided,
                                  s.granted);
  return auth_.CheckChallenge(in.user, "", "", s.challenge, in.response, in.ident, s.decided);
}

void TTunnelServer::TakePrefix(Session& s) {
  s.prefixLength = 0;
  s.prefixFromPool = false;
  if (!s.in.wantsPrefix || config_.prefixPoolLength == 0) return;
  if (s.granted.length > 0) {
    // The method's prefix, where the engine routes: inside the prefix pool, 64 bits at most.
    IPv6Address granted;
    std::memcpy(granted.bytes, s.granted.prefix, 16);
    if (s.granted.length <= 64 &&
        InPrefix(granted, s.granted.length, config_.prefixPool, config_.prefixPoolLength)) {
      s.prefix = granted;
      s.prefixLength = s.granted.length;
      return;
    }
    ServerLog(LogLevel::Warning, "routed prefix " + std::string(IPv6ToText(granted.bytes).view()) +
                                     "/" + std::to_string(s.granted.length) + " of " + s.name +
                                     " from the authentication server ignored: not a /64 or "
                                     "shorter inside prefix-pool");
  }
  if (prefixes_.AcquireBlock(s.in.user, s.prefix)) {
    s.prefixLength = config_.prefixLength;
    s.prefixFromPool = true;
  } else {
    ServerLog(LogLevel::Warning, "prefix pool exhausted, no routed prefix for " + s.name);
  }
}

}  // namespace v6tunnel
