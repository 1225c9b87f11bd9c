// A scripted tunnel server on 127.0.0.1 for the client's tests: greets with a challenge,
// checks the sign-in response as a server would (MD5 over r, the password and the
// challenge), answers with the tunnel's addresses, PING and quit, and misbehaves on cue.
// One connection at a time, served on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace v6tunnel::testing {

// Events from several threads in one order (server lines, stack calls, ...).
class EventLog {
 public:
  void Add(std::string event);
  std::vector<std::string> Events() const;
  // Index of the first event equal to `event`, or -1.
  int IndexOf(const std::string& event) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

struct ServerScript {
  bool greet = true;                    // false: accept and never say anything
  std::string greeting = "+OK c0ffee";  // the whole greeting line
  std::string challenge = "c0ffee";     // what the sign-in check uses
  std::string lineEnd = "\r\n";         // how the greeting ends
  std::map<std::string, std::string> users = {{"alice", "secret"}};
  std::string addresses = "127.0.0.2 127.0.0.1 2001:db8::1 2001:db8::2";
  std::string signInReply;  // replaces the checked reply when not empty
  std::string refusal = "-ERR access denied";
  std::string pingReply = "+OK";
  std::string quitReply = "+OK bye";
  bool closeAfterSignIn = false;     // hang up right after answering the sign-in
  bool silentAfterGreeting = false;  // read lines but never answer them
  bool silentToPing = false;         // never answer "PING" (a stalled server)
  int pingDelayMs = 0;               // answer "PING" this late
  bool prefixAsk = false;            // a sign-in may end " host prefix"
  std::string afterSignIn;           // sent unasked right after the sign-in reply (whole lines)
};

// A server that greets, then reads every line and answers none (a stalled server).
inline ServerScript SilentAfterGreeting() {
  ServerScript script;
  script.silentAfterGreeting = true;
  return script;
}

class TunnelServerFixture {
 public:
  explicit TunnelServerFixture(ServerScript script = {}, EventLog* log = nullptr);
  ~TunnelServerFixture();

  TunnelServerFixture(const TunnelServerFixture&) = delete;
  TunnelServerFixture& operator=(const TunnelServerFixture&) = delete;

  std::uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>": typed as the server, the client's ":20200" follows the real port.
  std::string Target() const;

  void SetScript(const ServerScript& script);
  // Lines received so far (without line ends), over all connections.
  std::vector<std::string> Lines() const;
  int Connections() const;
  int ClosedByClient() const;  // connections that the client closed
  bool LastSignInValid() const;
  // Waits until the client has closed `count` connections in all; false after the time-out.
  bool WaitClosed(int count, int timeoutMs = 10000) const;
  // Hangs up the current connection (as a server that goes away while the tunnel is up).
  void HangUp();

 private:
  void Run();
  void Serve(int fd);
  std::string Answer(const std::string& line, const ServerScript& script);

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  EventLog* log_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ServerScript script_;
  std::string challenge_;
  std::vector<std::string> lines_;
  int connections_ = 0;
  int closedByClient_ = 0;
  bool lastSignInValid_ = false;
  bool hangUpRequested_ = false;
  int hungUp_ = 0;
  std::thread thread_;
};

// The response a server expects: uppercase hex of MD5(r, password, challenge), computed
// independently of the client's own MD5.
std::string ExpectedResponse(std::uint8_t r, const std::string& password,
                             const std::string& challenge);

}  // namespace v6tunnel::testing
