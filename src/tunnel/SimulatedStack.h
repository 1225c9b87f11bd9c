// An IPv6 stack held in memory, for tests: interfaces, addresses, tunnel ends, routes and
// up/down state; every call is recorded with its arguments and result; any call's result can
// be scripted. Thread-safe: calls from several threads are recorded one after another.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/WinsockExt.h"

namespace v6tunnel {

enum class StackOp {
  AddInterface,
  GetInterfaceSettings,
  SetInterfaceSettings,
  SetInterfaceForwarding,
  SetV4Tunnel,
  SetInterfaceIp6,
  IPv6AddRoute,
  IPv6DelRoute,
  SetInterfaceState,
  RemoveInterface,
};
const char* StackOpName(StackOp op) noexcept;

using V6Bytes = std::array<std::uint8_t, 16>;

// One recorded call. Integer arguments in order in `args`; the counted name of AddInterface in
// `name`, the addresses of SetInterfaceIp6 (local, remote) and IPv6AddRoute (destination, next
// hop) in `addresses`; pointer arguments of GetInterfaceSettings are not recorded.
struct StackCall {
  StackOp op;
  std::vector<std::int64_t> args;
  std::string name;
  std::vector<V6Bytes> addresses;
  std::int32_t result = 0;
  // e.g. AddInterface("Tunnel.127.0.0.2",16,32)=2; SetInterfaceIp6(2,fe80:0:0:0:0:0:0:1,126,
  // fe80:0:0:0:0:0:0:2,0)=0 (addresses as eight uncompressed lower-case groups).
  std::string Text() const;
};

struct SimInterface {
  std::string name;
  std::int32_t mtu = 0;
  bool up = false;
  bool forwarding = false;
  std::uint32_t localV4 = 0, remoteV4 = 0;
  V6Bytes localV6{}, remoteV6{};
  std::int32_t prefixLength = 0;
  std::optional<WinsockExt::UdpTransport> udp;  // the transport chosen at its creation
  std::int32_t keepAlives = 0;                  // keep-alives sent on its UDP path
};

struct SimRoute {
  std::int32_t handle = 0;
  V6Bytes destination{}, nextHop{};
  std::int32_t iface = 0;
};

class SimulatedStack final : public WinsockExt {
 public:
  static constexpr std::int32_t kDefaultMtu = 1500;
  // Interface 1 exists from the start (the stack's own); new interfaces count up from 2 and
  // route handles from 1. Unscripted calls on an unknown interface or handle fail (-1, or 0
  // for the two route calls).
  SimulatedStack();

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
  // Beside the ten calls and not recorded among them: the transport of the next interface
  // (kept in its SimInterface) and keep-alives (counted there; -1 without a UDP path).
  bool TransportForNext(const UdpTransport* udp) override;
  std::int32_t SendKeepAlive(std::int32_t iface) override;

  // Scripting. A scripted call is recorded and returns its script without touching the state
  // or any out-value. One-shot scripts are used first, in order; then a lasting one.
  void Script(StackOp op, std::int32_t result);
  void ScriptOnce(StackOp op, std::int32_t result);
  void ClearScripts();
  // The MTU that new interfaces get (1500 until changed).
  void SetDefaultMtu(std::int32_t mtu);
  // Each call sleeps this long inside the stack (while holding nothing), like a slow stack.
  void SetCallDelayMicroseconds(std::int32_t us);

  std::vector<StackCall> Calls() const;
  std::vector<std::string> CallTexts() const;
  void ClearCalls();
  std::optional<SimInterface> Interface(std::int32_t iface) const;
  std::size_t InterfaceCount() const;  // interface 1 included
  std::vector<SimRoute> Routes() const;

 private:
  // Waits the call delay, then under the lock: the scripted result or effect(), recorded.
  std::int32_t Run(StackCall call, const std::function<std::int32_t()>& effect);
  SimInterface* Find(std::int32_t iface);  // with mu_ held

  mutable std::mutex mu_;
  std::map<std::int32_t, SimInterface> interfaces_;
  std::map<std::int32_t, SimRoute> routes_;
  std::vector<StackCall> calls_;
  std::map<StackOp, std::deque<std::int32_t>> once_;
  std::map<StackOp, std::int32_t> lasting_;
  std::optional<UdpTransport> nextUdp_;
  std::int32_t nextInterface_ = 2;
  std::int32_t nextRoute_ = 1;
  std::int32_t defaultMtu_ = kDefaultMtu;
  std::int32_t delayUs_ = 0;
};

}  // namespace v6tunnel
