// The tunnel interface object and the process-wide table of live tunnels. Constructing a
// TIPv6Tunnel builds one IPv6-over-IPv4 interface through Stack(); destroying it takes the
// interface down. No stack result stops either sequence: failures are logged and the next step
// runs. Construction and destruction are serialised by the table's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/addrtext.h"
#include "util/short_string.h"

namespace v6tunnel {

class TIPv6Tunnel {
 public:
  // Builds the interface "Tunnel." + the remote IPv4 text with the derived MTU, both tunnel
  // ends, both IPv6 addresses, a route to everywhere through remoteV6 when defaultRoute, and
  // switches it on; then lists the object in the tunnel table. lifetime <= 0 means none.
  TIPv6Tunnel(IPv4Value localV4, IPv4Value remoteV4, const IPv6Address& localV6,
              const IPv6Address& remoteV6, bool defaultRoute, std::int32_t lifetime);
  // Deletes the route, takes the interface down, removes it and unlists the object.
  virtual ~TIPv6Tunnel();

  TIPv6Tunnel(const TIPv6Tunnel&) = delete;
  TIPv6Tunnel& operator=(const TIPv6Tunnel&) = delete;

  // True when any stack call of the construction failed (AddInterface or GetInterfaceSettings
  // negative included): the interface may be missing or incomplete although the object exists.
  bool SetupFailed() const noexcept { return setupFailed_; }
  // The first stack call of the construction that failed ("AddInterface", ...; null when none)
  // and its result.
  const char* FailedStep() const noexcept { return failedStep_; }
  std::int32_t FailedResult() const noexcept { return failedResult_; }

  IPv4Value LocalV4 = 0;   // network byte order
  IPv4Value RemoteV4 = 0;  // network byte order
  IPv6Address LocalV6{};
  IPv6Address RemoteV6{};
  std::int32_t InterfaceId = 0;
  std::uint32_t RouteHandle = 0;  // 0: no route was added
  std::int32_t Mtu = 0;
  std::int32_t Lifetime = 0;    // seconds; <= 0 means none
  std::uint32_t ExpiresAt = 0;  // tick; set only when Lifetime > 0
  std::uint32_t PacketsSent = 0;
  std::uint32_t PacketsReceived = 0;

 private:
  // Records a failed step of the construction; true when `failed`.
  bool Step(const char* name, std::int32_t result, bool failed) noexcept;

  bool setupFailed_ = false;
  const char* failedStep_ = nullptr;
  std::int32_t failedResult_ = 0;
};

// Start-up: creates the tunnel table and its lock. Idempotent.
void InitTunnelServ2();

// Sends the line with SendSyslog while TunnelLogging is on; drops it otherwise.
void TunnelLog(const ShortString& text);
// The log switch; off at program start.
bool TunnelLogging() noexcept;
void SetTunnelLogging(bool on) noexcept;

// The live tunnels in order of creation (a copy taken under the table's lock).
std::vector<TIPv6Tunnel*> TunnelTableSnapshot();
std::size_t TunnelCount();

}  // namespace v6tunnel
