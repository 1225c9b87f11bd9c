// The stack on Linux: each interface is a TUN device (kernel name "v6t<n>", the counted name
// as its alias) configured through rtnetlink, with a 6in4 or IPv6-in-UDP data path to the far
// IPv4 end: in the kernel (TC programs, when the process holds CAP_BPF and the kernel takes
// them) with the user-space path beside it for whatever the programs pass on, or in user space
// alone.
// Interface numbers are kernel interface indexes. Everything acts in the network namespace of
// the thread that calls; the calls are serialised. Needs CAP_NET_ADMIN and CAP_NET_RAW:
// without them every call returns its failure result.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tunnel/WinsockExt.h"

namespace v6tunnel {
namespace datapath {
class UdpHub;
}

class LinuxStack final : public WinsockExt {
 public:
  // Route metric of the routes this stack adds: below the 1024 of router advertisements, so a
  // tunnel's default route wins over a native one.
  static constexpr std::uint32_t kRouteMetric = 512;
  static constexpr std::int32_t kLoopbackInterface = 1;

  LinuxStack();
  ~LinuxStack() override;  // removes every interface still present

  // Failures: negative -errno (-ENODEV for a number that is not one of this stack's
  // interfaces); 0 from IPv6AddRoute and IPv6DelRoute.
  std::int32_t AddInterface(const std::uint8_t* countedName, std::int32_t a16,
                            std::int32_t a32) override;
  // *mtu receives the link MTU; the scratch values are left alone.
  std::int32_t GetInterfaceSettings(std::int32_t iface, std::int32_t* scratch1,
                                    std::int32_t* scratch2, std::int32_t* scratch3,
                                    std::int32_t* mtu) override;
  // MTUs below the IPv6 minimum of 1280 are refused.
  std::int32_t SetInterfaceSettings(std::int32_t iface, std::int32_t a0, std::int32_t aMinus1,
                                    std::int32_t a0b, std::int32_t mtu) override;
  // On an interface of this stack: its IPv6 forwarding switch. Interface 1, the loopback,
  // is accepted and left unchanged; any other interface fails.
  std::int32_t SetInterfaceForwarding(std::int32_t iface, std::int32_t on) override;
  // Starts (or restarts) the data path between the two ends.
  std::int32_t SetV4Tunnel(std::int32_t iface, std::uint32_t localV4,
                           std::uint32_t remoteV4) override;
  // Sets the one local address, prefixLength bits, with remoteV6 as its peer.
  std::int32_t SetInterfaceIp6(std::int32_t iface, const std::uint8_t* localV6,
                               std::int32_t prefixLength, const std::uint8_t* remoteV6,
                               std::int32_t a0) override;
  // prefixLength: bits of destination (0 for a default route); a next hop of :: means on-link.
  // A route of an interface that is down is kept and installed when it comes up.
  std::int32_t IPv6AddRoute(const std::uint8_t* destination, const std::uint8_t* nextHop,
                            std::int32_t prefixLength, std::int32_t iface) override;
  std::int32_t IPv6DelRoute(std::int32_t routeHandle) override;
  // Up re-applies the address and routes (the kernel drops them when a link goes down).
  std::int32_t SetInterfaceState(std::int32_t iface, std::int32_t up) override;
  std::int32_t RemoveInterface(std::int32_t iface) override;
  // The process's CAP_NET_ADMIN and CAP_NET_RAW, and whether /dev/net/tun opens.
  std::vector<Problem> Readiness() override;
  // The system's text of the errno in a negative result.
  std::string ResultText(std::int32_t result) override;

  // The IPv6-in-UDP transport for the next interface added: its reported MTU leaves room for
  // the UDP header and the token, and SetV4Tunnel starts the UDP data path from localPort (0:
  // any) to remotePort of the far end, with the session's token.
  void UseUdpForNext(const UdpTransport& udp);
  // UseUdpForNext, or 6in4 for the next interface when udp is null. Always true.
  bool TransportForNext(const UdpTransport* udp) override;
  // A server's shared UDP end (borrowed: it must outlive every interface added from now on):
  // new interfaces report an MTU with room for the UDP header and the token, and their 6in4
  // path can join the hub (JoinUdpHub); they stay on the user-space path, whatever the
  // datapath setting. Null: none for interfaces added from now on.
  void UseUdpHub(datapath::UdpHub* hub);
  // Joins an interface's 6in4 path, once SetV4Tunnel started it, to the hub under the session's
  // token: 0, or negative -errno (-ENOTCONN without a path or a hub, -EEXIST for a token in use).
  std::int32_t JoinUdpHub(std::int32_t iface, const std::uint8_t token[8]);
  // Sends a keep-alive on an interface's UDP path: 0, or negative -errno (-ENOTCONN when the
  // interface has no UDP path).
  std::int32_t SendKeepAlive(std::int32_t iface) override;
  // From now on each new interface joins a link group of this stack's own (one that no link
  // of the namespace was in), so that RemoveAllInterfaces can take them in one batch. For a
  // server that holds many tunnels; moving a link into a group costs the kernel a few
  // milliseconds, better spent at each build than all at once at the stop.
  void UseLinkGroup();
  // Removes every interface of this stack at once: data paths stopped side by side, the
  // devices deleted in one kernel batch through the link group (about a millisecond per
  // interface instead of tens one after another), but only when every link in that group is
  // one of this stack's. Afterwards SetInterfaceState and IPv6DelRoute on them succeed without
  // a kernel call, and RemoveInterface forgets them. The number removed.
  std::size_t RemoveAllInterfaces();

  // Where packets are carried: kAuto takes the kernel path when it can be had and says why
  // not otherwise; kKernel fails SetV4Tunnel without it; kUser never attaches a program.
  // Applies to tunnels started from now on.
  enum class Datapath { kAuto, kKernel, kUser };
  void SetDatapath(Datapath datapath);
  // "auto", "kernel" or "user" (any case) into *datapath; false for anything else.
  static bool ParseDatapath(std::string_view text, Datapath* datapath);
  // Receives the stack's notes (why a tunnel runs in user space); without one they go to
  // standard error.
  void SetNotice(std::function<void(const std::string&)> notice);

  // The kernel name of an interface of this stack ("" when unknown).
  std::string KernelName(std::int32_t iface);
  // Data path figures of an interface, both paths together: packets sent, received, refused
  // inbound, refused by the network, answered with Packet Too Big, error reports read off the
  // socket, datagrams without the session's token (UDP); bytes of inner packets the kernel
  // path carried each way, and whether it runs; datagrams it left to user space to merge (UDP
  // glued by the link's GRO, and the TCP segments following them); outbound TCP packets it
  // left to user space to cut into checksummed datagrams (UDP, while the outer device cannot
  // cut super-packets itself, which kernelTcpDataToUser says).
  struct PathStats {
    std::uint64_t sent, received, dropped, sendErrors, tooBig, socketErrors, unknownToken;
    bool running;
    std::uint64_t kernelSentBytes, kernelReceivedBytes;
    bool kernel;
    std::uint64_t kernelToUserToMerge;
    std::uint64_t kernelToUserToSegment;
    bool kernelTcpDataToUser;
  };
  PathStats Stats(std::int32_t iface);

 private:
  struct Interface;
  struct Route;
  Interface* Find(std::int32_t iface);
  int StartKernelPath(Interface* itf);
  // The path's local address (and a server end's client address).
  void SetPathAddresses(Interface* itf);
  static void StopPaths(Interface* itf);
  void Note(const std::string& text);
  int InstallRoutes(std::int32_t iface);
  // Returns once the kernel takes packets to the interface's address (bounded; noted if not).
  void AwaitAddress(Interface* itf);

  std::mutex mu_;
  std::map<std::int32_t, std::unique_ptr<Interface>> ifaces_;
  std::map<std::int32_t, std::unique_ptr<Route>> routes_;
  std::int32_t nextHandle_ = 1;
  std::unique_ptr<UdpTransport> nextUdp_;
  datapath::UdpHub* hub_ = nullptr;
  std::uint32_t group_ = 0;  // the link group of new interfaces; 0: none
  Datapath datapath_ = Datapath::kAuto;
  std::function<void(const std::string&)> notice_;
};

}  // namespace v6tunnel
