#include "server/tunnel_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "server/server_log.h"
#include "server/sign_in_line.h"
#include "tunnel/tunnel_serv2.h"
#include "util/hex.h"
#include "util/strstuff.h"

namespace v6tunnel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxLine = 255;

ShortString NewChallenge() {
  std::random_device random;
  ShortString text;
  for (int i = 0; i < 4; ++i) text += Hex8(random()).view();
  return text;
}

std::string PeerText(IPv4Value addr, std::uint16_t port) {
  return std::string(IPv4ToText(addr).view()) + ":" + std::to_string(port);
}

}  // namespace

struct TTunnelServer::Session {
  int fd = -1;
  IPv4Value peer = 0, local = 0;
  std::string peerText;
  std::string user;  // lowercased, once signed in
  char buffer[2 * kMaxLine + 2];
  std::size_t start = 0, end = 0;
  Clock::time_point deadline;
  Clock::time_point lineStart;  // when the first bytes of the pending partial line came
  bool kicked = false;
  bool signingIn = false;  // counted by the guard as not yet signed in
  std::unique_ptr<TIPv6Tunnel> tunnel;
  std::thread thread;
};

namespace {

TGuardLimits GuardLimits(const TServerConfig& c) {
  TGuardLimits limits;
  limits.perSource = c.maxPerSource;
  limits.total = c.maxUnauthenticated;
  limits.delayMs = c.failDelayMs;
  limits.delayMaxMs = c.failDelayMaxMs;
  limits.forgetMs = c.failForgetMs;
  return limits;
}

}  // namespace

TTunnelServer::TTunnelServer(const TServerConfig& config, TAuthentication& auth, bool concurrent,
                             std::function<void()> abandon)
    : config_(config),
      auth_(auth),
      authConcurrent_(concurrent),
      abandonAuth_(std::move(abandon)),
      pool_(config.poolPrefix, config.poolLength),
      guard_(GuardLimits(config)) {}

TTunnelServer::~TTunnelServer() {
  if (listenFd_ >= 0) platform::SocketClose(listenFd_);
}

bool TTunnelServer::Bind(std::string& error) {
  if (listenFd_ >= 0) return true;
  int fd = platform::SocketOpen(2, 1, 0);
  if (fd < 0) {
    error = "cannot open a socket: " + std::string(std::strerror(-fd));
    return false;
  }
  platform::SocketSetFlag(fd, platform::SocketFlag::kReuseAddr, true);
  int rc = platform::SocketBind(
      fd, config_.listenAddress,
      static_cast<std::uint16_t>((config_.listenPort >> 8) | (config_.listenPort << 8)));
  if (rc < 0) {
    error = "cannot listen on " + PeerText(config_.listenAddress, config_.listenPort) + ": " +
            std::strerror(-rc);
    platform::SocketClose(fd);
    return false;
  }
  listenFd_ = fd;
  if (config_.udp && udpJoin_) {
    // The listen port by default; a listen port of 0 leaves the UDP one to the kernel too.
    std::uint16_t want = config_.udpPort ? config_.udpPort : config_.listenPort;
    rc = hub_.Open(config_.listenAddress, static_cast<std::uint16_t>((want >> 8) | (want << 8)));
    if (rc < 0) {
      error = "cannot open UDP port " + PeerText(config_.listenAddress, want) + ": " +
              std::strerror(-rc) + " (the \"udp\" setting chooses another port or off)";
      platform::SocketClose(listenFd_);
      listenFd_ = -1;
      return false;
    }
  }
  return true;
}

bool TTunnelServer::Start(std::string& error) {
  if (!Bind(error)) return false;
  int rc = platform::SocketListen(listenFd_, 128);
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  if (rc == 0) rc = platform::SocketLocalName(listenFd_, &addr, &port);
  if (rc < 0) {
    error = "cannot listen on " + PeerText(config_.listenAddress, config_.listenPort) + ": " +
            std::strerror(-rc);
    platform::SocketClose(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  std::string udp;
  if (hub_.IsOpen()) {
    rc = hub_.Start();
    if (rc < 0) {
      error = "cannot receive on the UDP port: " + std::string(std::strerror(-rc));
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
            std::to_string(config_.maxPerSource) + " per address)" + udp);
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
  std::vector<Session*> finished;
  auto reap = [&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished.swap(done_);
    }
    for (Session* s : finished) {
      s->thread.join();
      delete s;
    }
    finished.clear();
  };
  while (!stop_.load() && !(stopSignalled && stopSignalled())) {
    reap();
    platform::SocketPollEntry e{listenFd_, true, false, false, false, false, false};
    if (platform::SocketPoll(&e, 1, 200000) <= 0 || !e.canRead) continue;
    std::uint32_t peer = 0;
    std::uint16_t peerPort = 0;
    int fd = platform::SocketAccept(listenFd_, &peer, &peerPort);
    if (fd < 0) {
      // Out of descriptors: give sessions time to end rather than spin.
      if (fd == -platform::wsa::WSAEMFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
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
    TSignInGuard::Admit admit = guard_.Open(peer);
    if (admit != TSignInGuard::Admit::Ok) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        sessions_.erase(s);
      }
      bool perSource = admit == TSignInGuard::Admit::PerSource;
      ServerLog(LogLevel::Warning,
                std::string(perSource ? "limit of connections signing in per address"
                                      : "limit of connections signing in") +
                    " reached, refused " + s->peerText);
      Refuse(fd, perSource ? "-ERR too many connections from your address, try again later."
                           : "-ERR too many sign-ins under way, try again later.");
      delete s;
      continue;
    }
    s->signingIn = true;
    try {
      s->thread = std::thread([this, s] { RunSession(*s); });
    } catch (const std::system_error&) {
      guard_.Close(peer);
      std::lock_guard<std::mutex> lock(mu_);
      sessions_.erase(s);
      ServerLog(LogLevel::Error, "no thread for a session, refused " + s->peerText);
      Refuse(fd, "-ERR server busy, try again later.");
      delete s;
    }
  }
  platform::SocketClose(listenFd_);
  listenFd_ = -1;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    if (bulkTeardown_) {
      lock.unlock();
      auto start = Clock::now();
      if (std::size_t n = bulkTeardown_()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        ServerLog(LogLevel::Notice, std::to_string(n) + " tunnels removed together in " +
                                        std::to_string(ms.count()) + " ms");
      }
      lock.lock();
    }
    for (auto& [session, fd] : sessions_) platform::SocketShutdown(fd, 2);
    changed_.notify_all();
    // Sign-ins waiting on the network give up.
    if (abandonAuth_) {
      lock.unlock();
      abandonAuth_();
      lock.lock();
    }
    changed_.wait(lock, [this] { return sessions_.empty(); });
  }
  reap();
  if (hub_.IsOpen()) {
    hub_.Stop();
    ServerLog(std::to_string(hub_.figures().unknownToken) +
              " UDP datagrams with an unknown token dropped");
  }
  ServerLog("stopped");
}

void TTunnelServer::Refuse(int fd, const char* reply) {
  platform::SocketSetTimeout(fd, true, 1000);
  std::string line = std::string(reply) + "\r\n";
  platform::SocketSend(fd, line.data(), line.size(), 0);
  platform::SocketClose(fd);
}

void TTunnelServer::RunSession(Session& s) {
  platform::SocketSetTimeout(s.fd, true, config_.sendTimeoutMs);
  Serve(s);
  if (s.tunnel) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      status_.erase(&s);
    }
    const std::string name(LogSafe(ShortString(s.user)).view());
    {
      TunnelOwner owner(name);
      s.tunnel.reset();
    }
    ServerLog("tunnel of " + name + " removed");
  }
  if (s.signingIn) guard_.Close(s.peer);
  std::lock_guard<std::mutex> lock(mu_);
  auto u = users_.find(s.user);
  if (u != users_.end() && u->second == &s) {
    // No session of the user is left: its block may go to another user.
    pool_.Release(ShortString(s.user));
    users_.erase(u);
  }
  sessions_.erase(&s);
  status_.erase(&s);
  platform::SocketClose(s.fd);
  done_.push_back(&s);
  changed_.notify_all();
}

void TTunnelServer::Serve(Session& s) {
  ShortString challenge = NewChallenge();
  s.deadline = Clock::now() + std::chrono::milliseconds(3 * std::uint64_t{config_.keepAliveMs});
  // The UDP offer stands after the challenge, where clients that know nothing of it stop reading.
  std::string greeting = "+OK " + std::string(challenge.view());
  if (udpPort_) greeting += " udp=" + std::to_string(udpPort_);
  if (!Send(s, greeting)) return;
  bool up = false, refused = false;
  for (;;) {
    ShortString line;
    switch (ReadLine(s, line)) {
      case ReadResult::Line:
        break;
      case ReadResult::Silent:
        ServerLog(s.peerText + " silent for three keep-alive periods, dropped");
        Send(s, "-ERR timed out.");
        return;
      case ReadResult::Slow:
        ServerLog(s.peerText + " did not end a line within the receive time-out, dropped");
        Send(s, "-ERR timed out.");
        return;
      case ReadResult::TooLong:
        ServerLog(s.peerText + " sent an over-long line, dropped");
        Send(s, "-ERR line too long.");
        return;
      case ReadResult::Closed: {
        std::lock_guard<std::mutex> lock(mu_);
        ServerLog(s.peerText + (stopping_  ? " closed: server stopping"
                                : s.kicked ? " closed: the user signed in again"
                                           : " closed the connection"));
        return;
      }
    }
    ShortString word = FirstWord(line);
    if (word.view() == "quit") {
      Send(s, "+OK bye");
      ServerLog(s.peerText + " quit");
      return;
    }
    if (up && word.view() == "PING") {
      if (!Send(s, "+OK")) return;
      continue;
    }
    if (!up && !refused && word.view() == "tunnel") {
      switch (SignIn(s, line, challenge)) {
        case SignInResult::Up:
          up = true;
          continue;
        case SignInResult::Refused:
          refused = true;
          continue;
        case SignInResult::Drop:
          return;
      }
    }
    ServerLog(s.peerText + " sent an unexpected line, dropped");
    Send(s, "-ERR unexpected line.");
    return;
  }
}

TTunnelServer::SignInResult TTunnelServer::SignIn(Session& s, const ShortString& line,
                                                  const ShortString& challenge) {
  TSignIn in;
  if (!ParseSignIn(line, in)) {
    ServerLog(s.peerText + " sent a malformed sign-in, dropped");
    guard_.Failed(s.peer, "", Clock::now());
    WaitFailDelay();
    Send(s, "-ERR malformed sign-in.");
    return SignInResult::Drop;
  }
  std::string name(LogSafe(in.user).view());
  std::string key(LowerStr(in.user).view());
  // Earlier failures of this address or this name make the attempt wait its turn.
  Clock::time_point at;
  if (!guard_.Schedule(s.peer, key, Clock::now(), at)) {
    ServerLog(LogLevel::Warning, "sign-in of " + name + " from " + s.peerText +
                                     " refused unchecked: too many failed sign-ins");
    Send(s, "-ERR too many failed sign-ins, try again later.");
    return SignInResult::Refused;
  }
  if (!WaitUntil(at)) return SignInResult::Drop;
  bool decided = false;
  if (authWaiting_.fetch_add(1) >= config_.maxAuthWaits) {
    authWaiting_.fetch_sub(1);
    ServerLog(LogLevel::Warning,
              "sign-in of " + name + " from " + s.peerText +
                  " refused: too many sign-ins waiting for the authentication method");
    Send(s, "-ERR authentication busy, try again later.");
    return SignInResult::Refused;
  }
  bool ok = CheckChallenge(in, challenge, decided);
  authWaiting_.fetch_sub(1);
  if (!ok) {
    ServerLog("sign-in of " + name + " from " + s.peerText +
              (decided ? " refused" : " undecided: no answer from the authentication server"));
    // Only a judged guess counts; an unreachable authentication server is not the client's.
    if (decided) guard_.Failed(s.peer, key, Clock::now());
    WaitFailDelay();
    Send(s, decided ? "-ERR sign-in refused." : "-ERR authentication unavailable, try later.");
    return SignInResult::Refused;
  }
  guard_.Succeeded(key);
  guard_.Close(s.peer);
  s.signingIn = false;
  if (!ClaimUser(s, key)) {
    Send(s, "-ERR user already connected.");
    return SignInResult::Refused;
  }
  TAddressPair pair;
  if (!pool_.Acquire(in.user, pair)) {
    ServerLog(LogLevel::Warning, "address pool exhausted, " + name + " refused");
    Send(s, "-ERR no address free.");
    return SignInResult::Refused;
  }
  TunnelOwner owner(name);
  s.tunnel = std::make_unique<TIPv6Tunnel>(s.local, s.peer, pair.server, pair.client, false, 0);
  if (s.tunnel->SetupFailed()) {
    s.tunnel.reset();
    ServerLog(LogLevel::Warning, "tunnel for " + name + " could not be built, sign-in refused");
    Send(s, "-ERR tunnel setup failed.");
    return SignInResult::Refused;
  }
  std::string reply = "+OK " + std::string(IPv4ToText(s.peer).view()) + " " +
                      std::string(IPv4ToText(s.local).view()) + " " +
                      std::string(IPv6ToText(pair.client.bytes).view()) + " " +
                      std::string(IPv6ToText(pair.server.bytes).view());
  ServerLog(name + " signed in from " + s.peerText + ": " + reply.substr(4));
  // After the fifth word, to a client that was offered UDP: the session's token, never logged.
  if (udpPort_) {
    std::uint8_t token[datapath::kTokenLen];
    int rc = datapath::UdpHub::NewToken(token) ? udpJoin_(s.tunnel->InterfaceId, token) : -EIO;
    if (rc == 0) {
      char text[2 * datapath::kTokenLen + 1];
      datapath::UdpHub::TokenText(token, text);
      reply += " token=";
      reply += text;
    } else {
      ServerLog(LogLevel::Warning, "no UDP transport for " + name + " (" +
                                       std::strerror(rc < 0 ? -rc : EIO) + "): 6in4 only");
    }
  }
  {
    SessionStatus status;
    status.user = name;
    status.peerText = s.peerText;
    status.clientV6 = pair.client;
    status.since = static_cast<std::int64_t>(std::time(nullptr));
    status.iface = s.tunnel->InterfaceId;
    std::lock_guard<std::mutex> lock(mu_);
    status_[&s] = std::move(status);
  }
  return Send(s, reply) ? SignInResult::Up : SignInResult::Drop;
}

bool TTunnelServer::CheckChallenge(const TSignIn& in, const ShortString& challenge, bool& decided) {
  if (authConcurrent_)
    return auth_.CheckChallenge(in.user, "", "", challenge, in.response, in.ident, decided);
  std::lock_guard<std::mutex> lock(authMu_);
  return auth_.CheckChallenge(in.user, "", "", challenge, in.response, in.ident, decided);
}

bool TTunnelServer::WaitUntil(Clock::time_point at) {
  std::unique_lock<std::mutex> lock(mu_);
  return !changed_.wait_until(lock, at, [this] { return stopping_; });
}

bool TTunnelServer::ClaimUser(Session& s, const std::string& key) {
  std::unique_lock<std::mutex> lock(mu_);
  auto old = users_.find(key);
  if (old != users_.end()) {
    // A new sign-in replaces the user's old session (a client that lost its connection).
    old->second->kicked = true;
    platform::SocketShutdown(old->second->fd, 2);
    bool gone = changed_.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return stopping_ || users_.find(key) == users_.end(); });
    if (!gone || stopping_) return false;
  }
  users_[key] = &s;
  s.user = key;
  return true;
}

void TTunnelServer::WaitFailDelay() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, std::chrono::milliseconds(config_.failDelayMs),
                    [this] { return stopping_; });
}

TTunnelServer::ReadResult TTunnelServer::ReadLine(Session& s, ShortString& line) {
  for (;;) {
    // A line ends at CR or LF; the empty lines between (CR LF) are skipped.
    for (std::size_t i = s.start; i < s.end; ++i) {
      char c = s.buffer[i];
      if (c != '\r' && c != '\n') continue;
      std::size_t len = i - s.start;
      if (len > kMaxLine) return ReadResult::TooLong;
      line.Assign(std::string_view(s.buffer + s.start, len));
      s.start = i + 1;
      if (len == 0) continue;
      s.deadline = Clock::now() + std::chrono::milliseconds(3 * std::uint64_t{config_.keepAliveMs});
      s.lineStart = Clock::now();  // for what came after the line end
      return ReadResult::Line;
    }
    if (s.end - s.start > kMaxLine) return ReadResult::TooLong;
    std::memmove(s.buffer, s.buffer + s.start, s.end - s.start);
    s.end -= s.start;
    s.start = 0;
    // A line begun must end within the receive time-out, however slowly its bytes trickle in.
    const auto lineEnd = s.lineStart + std::chrono::milliseconds(config_.lineTimeoutMs);
    const bool slow = s.end > 0 && lineEnd < s.deadline;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        (slow ? lineEnd : s.deadline) - Clock::now());
    if (left.count() <= 0) return slow ? ReadResult::Slow : ReadResult::Silent;
    platform::SocketPollEntry e{s.fd, true, false, false, false, false, false};
    int ready = platform::SocketPoll(&e, 1, left.count());
    if (ready == 0) return slow ? ReadResult::Slow : ReadResult::Silent;
    if (ready < 0) return ReadResult::Closed;
    if (s.end == 0) s.lineStart = Clock::now();
    long n = platform::SocketRecv(s.fd, s.buffer + s.end, sizeof s.buffer - s.end, 0);
    if (n <= 0) return ReadResult::Closed;
    s.end += static_cast<std::size_t>(n);
  }
}

bool TTunnelServer::Send(Session& s, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    long n = platform::SocketSend(s.fd, line.data() + sent, line.size() - sent, 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace v6tunnel
