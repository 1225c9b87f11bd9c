// The server's log: each line on standard error and to the syslog collector. Standard error
// lines carry their level: under journald as its "<N>" priority prefix, elsewhere after a UTC
// timestamp. Callers never pass secrets (passwords, challenges, responses).
#pragma once

#include <string>
#include <string_view>

#include "tunnel/WinsockExt.h"

namespace v6tunnel {

// Syslog severities (RFC 5424 §6.2.1).
enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6 };

void ServerLog(std::string_view text);  // at Info
void ServerLog(LogLevel level, std::string_view text);
// On standard error only (the tunnel object sends its own syslog lines).
void ServerLogStderr(LogLevel level, std::string_view text);

// The standard-error form of a line: "<6>text" under journald, else
// "2026-12-15T10:03:04.123Z v6tunneld: info: text".
std::string StderrLine(LogLevel level, std::string_view text, bool journal);

// A stack that passes every call on and reports each failed step on standard error as
// "tunnel for alice: setting the MTU failed: Operation not permitted", naming the user of the
// TunnelOwner in scope on the calling thread.
class TLoggedStack : public WinsockExt {
 public:
  explicit TLoggedStack(WinsockExt& stack) : stack_(stack) {}
  std::int32_t AddInterface(const std::uint8_t* countedName, std::int32_t a16,
                            std::int32_t a32) override;
  std::int32_t GetInterfaceSettings(std::int32_t iface, std::int32_t* scratch1,
                                    std::int32_t* scratch2, std::int32_t* scratch3,
                                    std::int32_t* mtu) override;
  std::int32_t SetInterfaceSettings(std::int32_t iface, std::int32_t a0, std::int32_t aMinus1,
                                    std::int32_t a0b, std::int32_t mtu) override;
  std::int32_t SetInterfaceForwarding(std::int32_t iface, std::int32_t on) override;
  std::int32_t SetV4Tunnel(std::int32_t iface, std::uint32_t localV4,
                           std::uint32_t remoteV4) override;
  std::int32_t SetInterfaceIp6(std::int32_t iface, const std::uint8_t* localV6,
                               std::int32_t prefixLength, const std::uint8_t* remoteV6,
                               std::int32_t a0) override;
  std::int32_t IPv6AddRoute(const std::uint8_t* destination, const std::uint8_t* nextHop,
                            std::int32_t a0, std::int32_t iface) override;
  std::int32_t IPv6DelRoute(std::int32_t routeHandle) override;
  std::int32_t SetInterfaceState(std::int32_t iface, std::int32_t up) override;
  std::int32_t RemoveInterface(std::int32_t iface) override;

 private:
  WinsockExt& stack_;
};

// Names the user whose tunnel the calling thread builds or removes, while in scope.
class TunnelOwner {
 public:
  explicit TunnelOwner(std::string_view user);
  ~TunnelOwner();
  TunnelOwner(const TunnelOwner&) = delete;
  TunnelOwner& operator=(const TunnelOwner&) = delete;

 private:
  std::string previous_;
};

// The readable text of a failed step's result: the system's message for a negative errno,
// else "error <result>".
std::string StepErrorText(std::int32_t result);

namespace server_log_testing {
// Stops (false) or resumes (true) the standard-error copy; syslog is unaffected.
void SetStderr(bool on);
// Collects standard-error lines (without their prefix) instead of writing them; nullptr ends.
void CaptureStderr(std::string* lines);
}  // namespace server_log_testing

}  // namespace v6tunnel
