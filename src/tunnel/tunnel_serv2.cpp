/*
 * Turns the life of a TIPv6Tunnel into a fixed series of calls on Stack(), and keeps the list of
 * tunnels now alive. The constructor runs each setup step whatever the earlier ones returned,
 * remembers the first failure through Step, and lists the object even when setup failed; the
 * destructor undoes the work and unlists it. Both hold the table's lock throughout, so the calls
 * of two tunnels never interleave. SelectStack must come before the first tunnel, as each tunnel
 * fetches the stack anew when it is built and when it is destroyed.
 */
#include "tunnel/tunnel_serv2.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "config/sys_log.h"
#include "tunnel/WinsockExt.h"
#include "util/clock.h"
#include "util/strstuff.h"

namespace v6tunnel {

namespace {

// The count is written only under the lock, right after the vector changes, so lock-free readers
// see a size the table really had, though it may be out of date by the time they use it.
struct TunnelTableState {
  std::mutex TunnelTableLock;
  std::vector<TIPv6Tunnel*> TunnelTable;  // guarded by TunnelTableLock
  std::atomic<std::size_t> count{0};      // TunnelTable.size(), readable without the lock
};

// Created once and never freed: tunnels may still be destroyed while the process exits.
TunnelTableState& Table() {
  static TunnelTableState* table = new TunnelTableState;
  return *table;
}

// Relaxed access is enough, since the flag only gates log lines and no other data is published
// through it.
std::atomic<bool> g_tunnelLogging{false};

constexpr IPv6Address kUnspecified{};

// Logs prefix + the number when the result failed; returns whether it failed.
bool LogIfNegative(const char* prefix, std::int32_t result) {
  // Zero and positive results both count as success, so this does not suit the route calls, whose
  // results are read differently.
  if (result >= 0) return false;
  TunnelLog(ShortString(prefix) + IntToText(result));
  return true;
}

// 20 + 8 * ((m - 40) / 8), truncating toward zero, so that the result - 20 is a multiple of 8.
std::int32_t TunnelMtu(std::int32_t m) {
  // For m = 1500, 1460 / 8 is 182 and the result is 20 + 1456 = 1476; for m = 0 it is 20 - 40 =
  // -20. The 64-bit type keeps m - 40 from overflowing near the lowest 32-bit value.
  std::int64_t mtu = 20 + 8 * ((static_cast<std::int64_t>(m) - 40) / 8);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(mtu));
}

}  // namespace

// Other functions here create the table on first use as well; calling this early merely settles
// when that happens.
void InitTunnelServ2() { Table(); }

bool TunnelLogging() noexcept { return g_tunnelLogging.load(std::memory_order_relaxed); }
void SetTunnelLogging(bool on) noexcept { g_tunnelLogging.store(on, std::memory_order_relaxed); }

void TunnelLog(const ShortString& text) {
  if (TunnelLogging()) SendSyslog(text);
}

TIPv6Tunnel::TIPv6Tunnel(IPv4Value localV4, IPv4Value remoteV4, const IPv6Address& localV6,
                         const IPv6Address& remoteV6, bool defaultRoute, std::int32_t lifetime) {
  TunnelTableState& table = Table();
  // The lock is held across all stack calls and log lines below. It is not recursive, so nothing
  // reached from here may call TunnelTableSnapshot or build or destroy another tunnel.
  std::lock_guard<std::mutex> lock(table.TunnelTableLock);
  WinsockExt& stack = Stack();
  bool failed = false;

  LocalV4 = localV4;
  RemoteV4 = remoteV4;
  LocalV6 = localV6;
  RemoteV6 = remoteV6;
  Lifetime = lifetime;
  PacketsSent = 0;
  PacketsReceived = 0;
  // Only a positive lifetime is converted; a negative one would become a huge unsigned number of
  // seconds.
  if (Lifetime > 0) ExpiresAt = DeadlineAfter(static_cast<std::uint32_t>(Lifetime));

  ShortString name = ShortString("Tunnel.") + IPv4ToText(RemoteV4);
  std::uint8_t counted[ShortString::kMax + 1];
  counted[0] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), counted + 1);
  InterfaceId = stack.AddInterface(counted, 16, 32);
  TunnelLog(ShortString("Tunnel = ") + IntToText(InterfaceId));
  // A negative number is still passed to the later calls. They may fail in turn, but FailedStep
  // keeps naming AddInterface.
  failed |= Step("AddInterface", InterfaceId, InterfaceId < 0);

  std::int32_t scratch = 0;
  // One variable serves all three scratch pointers because their contents are not used.
  const std::int32_t settings =
      stack.GetInterfaceSettings(InterfaceId, &scratch, &scratch, &scratch, &Mtu);
  failed |= Step("GetInterfaceSettings", settings, settings < 0);
  Mtu = TunnelMtu(Mtu);
  TunnelLog(ShortString("mtu = ") + IntToText(Mtu));

  std::int32_t r = stack.SetInterfaceSettings(InterfaceId, 0, -1, 0, Mtu);
  failed |= Step("SetInterfaceSettings", r, LogIfNegative("setinterfacesettings returned ", r));
  // This is the stack's own interface, not the new one, which gets its forwarding at the end. Both
  // report the same step name, so FailedStep does not tell them apart.
  r = stack.SetInterfaceForwarding(1, 1);
  failed |= Step("SetInterfaceForwarding", r, LogIfNegative("setinterfaceforwarding returned ", r));
  r = stack.SetInterfaceIp6(InterfaceId, LocalV6.bytes, 126, RemoteV6.bytes, 0);
  failed |= Step("SetInterfaceIp6", r, LogIfNegative("setinterfaceip6 returned ", r));
  r = stack.SetV4Tunnel(InterfaceId, LocalV4, RemoteV4);
  failed |= Step("SetV4Tunnel", r, LogIfNegative("setv4tunnel returned ", r));
  if (defaultRoute) {
    std::int32_t handle = stack.IPv6AddRoute(kUnspecified.bytes, RemoteV6.bytes, 0, InterfaceId);
    RouteHandle = static_cast<std::uint32_t>(handle);
    // Zero alone means failure here; a handle that looks negative as a signed number is valid, is
    // kept as unsigned and is cast back for IPv6DelRoute.
    if (handle == 0) {
      TunnelLog(ShortString("IPv6AddRoute returned ") + IntToText(handle));
      failed |= Step("IPv6AddRoute", handle, true);
    }
  } else {
    RouteHandle = 0;
  }
  // The interface goes up only after its MTU, addresses, tunnel ends and route have been
  // requested.
  r = stack.SetInterfaceState(InterfaceId, 1);
  failed |= Step("SetInterfaceState", r, LogIfNegative("setinterfacestate returned ", r));
  r = stack.SetInterfaceForwarding(InterfaceId, 1);
  failed |= Step("SetInterfaceForwarding", r, LogIfNegative("setinterfaceforwarding returned ", r));

  setupFailed_ = failed;
  // A tunnel whose setup failed is listed too, so callers must ask SetupFailed() rather than take
  // its presence as success.
  table.TunnelTable.push_back(this);
  table.count.store(table.TunnelTable.size(), std::memory_order_release);
}

bool TIPv6Tunnel::Step(const char* name, std::int32_t result, bool failed) noexcept {
  // Only the first failure is kept, as later ones are often its consequences. The name is stored
  // as a bare pointer, so pass string literals.
  if (failed && !failedStep_) {
    failedStep_ = name;
    failedResult_ = result;
  }
  return failed;
}

// Runs in the reverse sense of setup: route, state, interface, then the table entry. The route
// must go first, because a stack may drop routes along with their interface, as SimulatedStack
// does, and IPv6DelRoute would then report a failure.
TIPv6Tunnel::~TIPv6Tunnel() {
  TunnelTableState& table = Table();
  {
    std::lock_guard<std::mutex> lock(table.TunnelTableLock);
    WinsockExt& stack = Stack();
    TunnelLog(ShortString("closing tunnel ") + IntToText(InterfaceId) + ", " +
              IntToText(static_cast<std::int32_t>(PacketsSent)) + " pkts sent, " +
              IntToText(static_cast<std::int32_t>(PacketsReceived)) + " pkts received.");
    if (RouteHandle != 0) {
      std::int32_t r = stack.IPv6DelRoute(static_cast<std::int32_t>(RouteHandle));
      // Success is exactly 1 for this call, so a 0 is logged as well, which LogIfNegative would
      // let pass.
      if (r != 1) TunnelLog(ShortString("IPv6DelRoute returned ") + IntToText(r));
    }
    LogIfNegative("setinterfacestate returned ", stack.SetInterfaceState(InterfaceId, 0));
    LogIfNegative("RemoveInterface returned ", stack.RemoveInterface(InterfaceId));
    auto& list = table.TunnelTable;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    table.count.store(list.size(), std::memory_order_release);
  }
  // The lock is already released here, so the atomic count is read instead of the vector.
  if (table.count.load(std::memory_order_acquire) == 0) TunnelLog("closing down tunnel server.");
}

// The pointers do not own their tunnels, and the lock is released on return; the caller must make
// sure that no tunnel is destroyed while it uses the list.
std::vector<TIPv6Tunnel*> TunnelTableSnapshot() {
  TunnelTableState& table = Table();
  std::lock_guard<std::mutex> lock(table.TunnelTableLock);
  return table.TunnelTable;
}

std::size_t TunnelCount() { return Table().count.load(std::memory_order_acquire); }

}  // namespace v6tunnel
