// The IPv6 stack's ten extension calls. Arguments and results are 32-bit as the stack exports
// them; IPv4 values in network byte order, IPv6 addresses 16 bytes in network byte order.
// Implementations: a simulated stack (tests) and the Linux stack (TUN + rtnetlink).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace v6tunnel {

class WinsockExt {
 public:
  virtual ~WinsockExt() = default;

  // countedName: one length byte, then that many characters (no terminating zero).
  // Result: the new interface's number.
  virtual std::int32_t AddInterface(const std::uint8_t* countedName, std::int32_t a16,
                                    std::int32_t a32) = 0;
  // The three scratch pointers' contents are not used; *mtu receives the interface's MTU.
  virtual std::int32_t GetInterfaceSettings(std::int32_t iface, std::int32_t* scratch1,
                                            std::int32_t* scratch2, std::int32_t* scratch3,
                                            std::int32_t* mtu) = 0;
  // Called with (iface, 0, -1, 0, mtu). Negative means failure.
  virtual std::int32_t SetInterfaceSettings(std::int32_t iface, std::int32_t a0,
                                            std::int32_t aMinus1, std::int32_t a0b,
                                            std::int32_t mtu) = 0;
  // Called with (iface, 1). Negative means failure.
  virtual std::int32_t SetInterfaceForwarding(std::int32_t iface, std::int32_t on) = 0;
  // Negative means failure.
  virtual std::int32_t SetV4Tunnel(std::int32_t iface, std::uint32_t localV4,
                                   std::uint32_t remoteV4) = 0;
  // Called with (iface, local, 126, remote, 0). Negative means failure.
  virtual std::int32_t SetInterfaceIp6(std::int32_t iface, const std::uint8_t* localV6,
                                       std::int32_t prefixLength, const std::uint8_t* remoteV6,
                                       std::int32_t a0) = 0;
  // Called with (destination, next hop, 0, iface). Result: a route handle, 0 = no route added.
  virtual std::int32_t IPv6AddRoute(const std::uint8_t* destination, const std::uint8_t* nextHop,
                                    std::int32_t a0, std::int32_t iface) = 0;
  // 1 means success.
  virtual std::int32_t IPv6DelRoute(std::int32_t routeHandle) = 0;
  // up: 1 up, 0 down. Negative means failure.
  virtual std::int32_t SetInterfaceState(std::int32_t iface, std::int32_t up) = 0;
  // Negative means failure.
  virtual std::int32_t RemoveInterface(std::int32_t iface) = 0;

  // Beside the ten calls, for the user to read. What stands in the way of every tunnel of
  // this stack (a missing privilege, no TUN device), each with its remedy; none when nothing
  // is known against it.
  struct Problem {
    std::string what;    // "no CAP_NET_ADMIN"
    std::string remedy;  // "run `sudo setcap cap_net_admin,cap_net_raw+ep /usr/bin/v6tunnel`"
  };
  virtual std::vector<Problem> Readiness() { return {}; }
  // What a call's failure result means ("Operation not permitted"), or "" when unknown.
  virtual std::string ResultText(std::int32_t result) {
    (void)result;
    return {};
  }

  // Beside the ten calls: the IPv6-in-UDP transport of our own server. The transport of the
  // next interface added: UDP from localPort (0: any) to remotePort of the far end with the
  // session's token (ports in network order), or 6in4 when udp is null. False when this stack
  // carries no UDP (its tunnels are 6in4).
  struct UdpTransport {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::uint8_t token[8] = {};
    // The session's keep-alive key (from its TLS session): keep-alives then prove it.
    bool keyed = false;
    std::uint8_t key[32] = {};
  };
  virtual bool TransportForNext(const UdpTransport* udp) { return udp == nullptr; }
  // Sends a keep-alive (the token alone, or keyed) on an interface's UDP path: 0, or negative when
  // it failed or the interface has no UDP path.
  virtual std::int32_t SendKeepAlive(std::int32_t iface) {
    (void)iface;
    return -1;
  }
};

// The backend every tunnel object uses; chosen once at start-up (before any tunnel exists).
// The stack is not owned by this registry. Until one is selected (and after SelectStack(nullptr))
// Stack() is a FailingStack, whose every call fails.
WinsockExt& Stack();
void SelectStack(WinsockExt* stack);

}  // namespace v6tunnel
