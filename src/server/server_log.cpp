/*
 * Writes the server's log lines to standard error and passes them to syslog, and reports failed
 * tunnel steps. ServerLog calls ServerLogStderr first, then SendSyslog; one mutex guards the
 * standard-error side, so lines from several threads do not mix. TLoggedStack forwards each call
 * to the stack it wraps and hands the result to Step, which logs a failure and returns the result
 * unchanged. The user named in such a line comes from a thread-local string that a TunnelOwner
 * must have set on the same thread beforehand.
 */
#include "server/server_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/sys_log.h"
#include "platform/daemon.h"

namespace v6tunnel {

namespace {
std::mutex logMu;
// Atomic because ServerLogStderr reads it before taking logMu.
std::atomic<bool> toStderr{true};
std::string* captured = nullptr;  // guarded by logMu
// Each thread has its own copy, so tunnels built side by side keep their users apart. Empty means
// no owner is in scope, and Step then prints "?".
thread_local std::string tunnelOwner;

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Notice:
      return "notice";
    case LogLevel::Info:
      break;
  }
  return "info";
}

bool Journal() {
  // Asked once, at the first line written; a later change of standard error goes unnoticed.
  static const bool journal = platform::StderrIsJournal();
  return journal;
}

// Reports a failed step; passes the result on.
std::int32_t Step(std::int32_t result, bool failed, const char* step) {
  // The caller decides what counts as failure, because the stack's calls do not share one
  // convention: most fail below 0, adding a route fails at 0, deleting one at anything but 1.
  if (failed) {
    const std::string user = tunnelOwner.empty() ? std::string("?") : tunnelOwner;
    ServerLogStderr(LogLevel::Warning,
                    "tunnel for " + user + ": " + step + " failed: " + StepErrorText(result));
  }
  return result;
}
}  // namespace

std::string StderrLine(LogLevel level, std::string_view text, bool journal) {
  std::string line;
  if (journal) {
    // The enum's number is the priority itself: Warning gives "<4>text". No timestamp is added, as
    // journald records the time.
    line = "<" + std::to_string(static_cast<int>(level)) + ">";
  } else {
    line = platform::UtcTimestamp() + " v6tunneld: " + LevelName(level) + ": ";
  }
  line.append(text);
  line += '\n';
  return line;
}

void ServerLogStderr(LogLevel level, std::string_view text) {
  // Tested ahead of the capture, so switching the copy off also leaves a capturing string empty.
  if (!toStderr.load()) return;
  std::lock_guard<std::mutex> lock(logMu);
  if (captured) {
    captured->append(text);
    captured->push_back('\n');
    return;
  }
  // The whole line is built first and written by one call under the lock, which keeps it in one
  // piece.
  const std::string line = StderrLine(level, text, Journal());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ServerLog(LogLevel level, std::string_view text) {
  // logMu is released again when this returns, so a slow syslog send does not hold up other
  // threads' standard-error lines.
  ServerLogStderr(level, text);
  SendSyslog(ShortString(text));
}

void ServerLog(std::string_view text) { ServerLog(LogLevel::Info, text); }

std::string StepErrorText(std::int32_t result) {
  // Linux errors lie in -4095 to -1: -1 gives the system's text for errno 1, while 0 or -5000
  // becomes "error 0" or "error -5000".
  if (result < 0 && result > -4096) {
    static std::mutex mu;  // strerror's buffer is shared
    std::lock_guard<std::mutex> lock(mu);
    // The text is copied into the returned string before the lock is released.
    return std::strerror(-result);
  }
  return "error " + std::to_string(result);
}

// The old name is saved before it is overwritten, so scopes can nest. Destroy the object on the
// thread that made it, innermost first, or the wrong name is restored.
TunnelOwner::TunnelOwner(std::string_view user) : previous_(tunnelOwner) { tunnelOwner = user; }
TunnelOwner::~TunnelOwner() { tunnelOwner = previous_; }

std::int32_t TLoggedStack::AddInterface(const std::uint8_t* countedName, std::int32_t a16,
                                        std::int32_t a32) {
  std::int32_t r = stack_.AddInterface(countedName, a16, a32);
  return Step(r, r < 0, "creating the interface");
}
std::int32_t TLoggedStack::GetInterfaceSettings(std::int32_t iface, std::int32_t* scratch1,
                                                std::int32_t* scratch2, std::int32_t* scratch3,
                                                std::int32_t* mtu) {
  std::int32_t r = stack_.GetInterfaceSettings(iface, scratch1, scratch2, scratch3, mtu);
  return Step(r, r < 0, "reading the interface's MTU");
}
std::int32_t TLoggedStack::SetInterfaceSettings(std::int32_t iface, std::int32_t a0,
                                                std::int32_t aMinus1, std::int32_t a0b,
                                                std::int32_t mtu) {
  std::int32_t r = stack_.SetInterfaceSettings(iface, a0, aMinus1, a0b, mtu);
  return Step(r, r < 0, "setting the MTU");
}
std::int32_t TLoggedStack::SetInterfaceForwarding(std::int32_t iface, std::int32_t on) {
  std::int32_t r = stack_.SetInterfaceForwarding(iface, on);
  return Step(r, r < 0, "switching on forwarding");
}
std::int32_t TLoggedStack::SetV4Tunnel(std::int32_t iface, std::uint32_t localV4,
                                       std::uint32_t remoteV4) {
  std::int32_t r = stack_.SetV4Tunnel(iface, localV4, remoteV4);
  return Step(r, r < 0, "setting the IPv4 ends");
}
std::int32_t TLoggedStack::SetInterfaceIp6(std::int32_t iface, const std::uint8_t* localV6,
                                           std::int32_t prefixLength, const std::uint8_t* remoteV6,
                                           std::int32_t a0) {
  std::int32_t r = stack_.SetInterfaceIp6(iface, localV6, prefixLength, remoteV6, a0);
  return Step(r, r < 0, "setting the IPv6 addresses");
}
std::int32_t TLoggedStack::IPv6AddRoute(const std::uint8_t* destination,
                                        const std::uint8_t* nextHop, std::int32_t a0,
                                        std::int32_t iface) {
  std::int32_t r = stack_.IPv6AddRoute(destination, nextHop, a0, iface);
  // Zero is the failure here, so the logged reason reads "error 0".
  return Step(r, r == 0, "adding the route");
}
std::int32_t TLoggedStack::IPv6DelRoute(std::int32_t routeHandle) {
  std::int32_t r = stack_.IPv6DelRoute(routeHandle);
  // Only 1 counts as success.
  return Step(r, r != 1, "deleting the route");
}
std::int32_t TLoggedStack::SetInterfaceState(std::int32_t iface, std::int32_t up) {
  std::int32_t r = stack_.SetInterfaceState(iface, up);
  return Step(r, r < 0, up ? "bringing the interface up" : "taking the interface down");
}
std::int32_t TLoggedStack::RemoveInterface(std::int32_t iface) {
  std::int32_t r = stack_.RemoveInterface(iface);
  return Step(r, r < 0, "removing the interface");
}

namespace server_log_testing {
void SetStderr(bool on) { toStderr.store(on); }
void CaptureStderr(std::string* lines) {
  // Under the lock no writer is halfway through an append, so once the capture is ended the caller
  // may read or destroy its string.
  std::lock_guard<std::mutex> lock(logMu);
  captured = lines;
}
}  // namespace server_log_testing

}  // namespace v6tunnel
