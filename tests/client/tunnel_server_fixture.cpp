/*
 * Plays the server end of the sign-in dialogue on a loopback port, following a script that the
 * test supplies. One background thread accepts clients one at a time, splits what they send into
 * lines and sends back the scripted or computed answer. The test's thread changes the script and
 * reads the results through methods that share one mutex with the server thread, and a condition
 * variable wakes it when a connection ends. The event log has a lock of its own, so server events
 * and the test's other events fall into one order.
 */
#include "client/tunnel_server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#ifdef V6_HAVE_OPENSSL
#include <openssl/evp.h>
#else
#include "crypto/md5.h"
#endif

namespace v6tunnel::testing {

void EventLog::Add(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> EventLog::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Finds the earliest match when an event was added more than once. The -1 for an absent event is
// less than any real index, which matters when two results are compared for order.
int EventLog::IndexOf(const std::string& event) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (events_[i] == event) return static_cast<int>(i);
  }
  return -1;
}

void EventLog::Clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::string ExpectedResponse(std::uint8_t r, const std::string& password,
                             const std::string& challenge) {
  std::string input(1, static_cast<char>(r));
  input += password;
  input += challenge;
  // The hashed input holds at most 255 bytes, r included. With a 255-character password that
  // leaves r and 254 password characters, and no challenge.
  if (input.size() > 255) input.resize(255);
  unsigned char digest[16];
#ifdef V6_HAVE_OPENSSL
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr);
#else
  MD5Buffer(input.data(), static_cast<std::int32_t>(input.size()), digest);
#endif
  std::string hex;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  return hex;
}

TunnelServerFixture::TunnelServerFixture(ServerScript script, EventLog* log)
    : log_(log), script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back for Target().
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last because Run uses the listening socket at once. Clients can connect as
  // soon as the constructor returns.
  thread_ = std::thread([this] { Run(); });
}

// The flag must be set before the join, and the socket may close only after it, since Run still
// polls it until then. The 20 ms poll timeouts bound how long an idle thread takes to notice.
TunnelServerFixture::~TunnelServerFixture() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::string TunnelServerFixture::Target() const { return "127.0.0.1:" + std::to_string(port_); }

// A connection already being served keeps the copy it took at its start; the new script applies
// from the next one.
void TunnelServerFixture::SetScript(const ServerScript& script) {
  std::lock_guard lock(mutex_);
  script_ = script;
}

std::vector<std::string> TunnelServerFixture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

int TunnelServerFixture::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int TunnelServerFixture::ClosedByClient() const {
  std::lock_guard lock(mutex_);
  return closedByClient_;
}

bool TunnelServerFixture::LastSignInValid() const {
  std::lock_guard lock(mutex_);
  return lastSignInValid_;
}

// The count is a total since the fixture was built, not since this call. The result is false if
// the time runs out first.
bool TunnelServerFixture::WaitClosed(int count, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return closedByClient_ >= count; });
}

// Serve takes the request on its next round and raises hungUp_, which ends the wait. With no
// client connected the request stays set after the ten seconds and ends the next connection right
// after its greeting.
void TunnelServerFixture::HangUp() {
  std::unique_lock lock(mutex_);
  const int before = hungUp_;
  hangUpRequested_ = true;
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return hungUp_ > before; });
}

void TunnelServerFixture::Run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a write to a departed
// client into an error instead of a SIGPIPE that would kill the test program.
static void SendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void TunnelServerFixture::Serve(int fd) {
  ServerScript script;
  {
    std::lock_guard lock(mutex_);
    ++connections_;
    script = script_;
    challenge_ = script.challenge;
  }
  if (script.greet) {
    SendAll(fd, script.greeting + script.lineEnd);
  }
  std::string pending;
  bool skipLf = false;
  while (!stop_) {
    {
      std::lock_guard lock(mutex_);
      if (hangUpRequested_) {
        hangUpRequested_ = false;
        ++hungUp_;
        changed_.notify_all();
        if (log_) log_->Add("server:hung up");
        return;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (log_) log_->Add("server:closed");
      std::lock_guard lock(mutex_);
      ++closedByClient_;
      changed_.notify_all();
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      // A CR ends the line and an LF right after it is dropped. The flag lives outside the receive
      // loop, so this also works when the two arrive in separate reads.
      if (skipLf) {
        skipLf = false;
        if (c == '\n') continue;
      }
      if (c != '\r') {
        pending += c;
        continue;
      }
      skipLf = true;
      std::string line;
      line.swap(pending);
      // The line is recorded before any answer leaves, so a client that has its answer can already
      // find the line in the log and in Lines().
      if (log_) log_->Add("server:" + line);
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      if (script.silentAfterGreeting || (script.silentToPing && line == "PING")) continue;
      if (line == "PING" && script.pingDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.pingDelayMs));
      }
      std::string answer = Answer(line, script);
      SendAll(fd, answer + "\r\n");
      if (line.rfind("tunnel", 0) == 0) SendAll(fd, script.afterSignIn);
      if (script.closeAfterSignIn && line.rfind("tunnel", 0) == 0) {
        if (log_) log_->Add("server:hung up");
        return;
      }
    }
  }
}

// The sign-in line: "tunnel <user> <Hex2 r><32 digest digits> host"; the user may hold blanks.
// A client that asks for a routed prefix adds " prefix" (only where the script allows it).
std::string TunnelServerFixture::Answer(const std::string& sent, const ServerScript& script) {
  if (sent == "PING") return script.pingReply;
  if (sent == "quit") return script.quitReply;
  if (sent.rfind("tunnel ", 0) != 0) return "-ERR unknown command";
  const std::string ask = " prefix";
  const bool asks = script.prefixAsk && sent.size() > ask.size() &&
                    sent.compare(sent.size() - ask.size(), ask.size(), ask) == 0;
  const std::string line = asks ? sent.substr(0, sent.size() - ask.size()) : sent;
  bool valid = false;
  const std::string tail = " host";
  if (line.size() > 7 + tail.size() &&
      line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
    std::string rest = line.substr(7, line.size() - 7 - tail.size());
    // Splitting at the last blank keeps a user such as "bob smith" whole, because the response
    // after it holds no blanks.
    std::size_t blank = rest.rfind(' ');
    if (blank != std::string::npos) {
      std::string user = rest.substr(0, blank);
      std::string response = rest.substr(blank + 1);
      auto found = script.users.find(user);
      // A response is 34 characters: two hex digits for r, then the 32 digest digits. The digest
      // is checked against script.challenge, not the greeting's text, so a script must keep the
      // two in step.
      if (found != script.users.end() && response.size() == 34) {
        unsigned r = 0;
        if (std::sscanf(response.c_str(), "%2X", &r) == 1) {
          valid = response.substr(2) ==
                  ExpectedResponse(static_cast<std::uint8_t>(r), found->second, script.challenge);
        }
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    lastSignInValid_ = valid;
  }
  // A fixed reply overrides the verdict, but validity was stored first, so LastSignInValid still
  // tells whether the digest matched.
  if (!script.signInReply.empty()) return script.signInReply;
  return valid ? "+OK " + script.addresses : script.refusal;
}

}  // namespace v6tunnel::testing
