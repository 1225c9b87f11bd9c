// A server's stack on Linux that serves every tunnel from shared parts: one multi-queue TUN
// device with one route for the whole address pool into it, one raw protocol-41 socket per
// local IPv4 address, and a data worker per core. An interface is a session inside the
// engine, found per packet by a hash lookup: the outer source address on the way in, the inner
// destination on the way out. Adding, configuring and removing one costs no kernel interface,
// route or socket, and no thread.
// Inbound packets whose outer sender or inner source is not the session's are dropped and
// counted. Echo Requests to a session's own address are answered by the engine (that address
// lives nowhere in the kernel); other packets to it are dropped. Packets too big for the path
// MTU toward a client draw Packet Too Big, or leave fragmentable where the path cannot carry
// 1280 inside.
// With the kernel path, one pair of TC programs carries the sessions' packets without a copy to
// user space; what they pass on takes the way above.
// Everything acts in the network namespace of the thread that calls Start (or the first
// AddInterface). Needs CAP_NET_ADMIN and CAP_NET_RAW.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/writer_first_lock.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/WinsockExt.h"

namespace v6tunnel {
namespace datapath {
class UdpHub;
}

class SharedStack final : public WinsockExt {
 public:
  static constexpr std::int32_t kLoopbackInterface = engine::Engine::kLoopbackInterface;
  static constexpr int kDeviceMtu = engine::kDeviceMtu;

  // pool/poolLength: the prefix routed into the device (every session's addresses lie in it).
  // workers: data workers (0: one per core).
  SharedStack(const std::uint8_t pool[16], int poolLength, int workers = 0);
  ~SharedStack() override;  // stops the workers; the device, its route and sockets go

  // Where packets are carried, before Start: kAuto takes the kernel path when it can be had
  // (DatapathNote says why not), kKernel fails Start without it, kUser never attaches anything.
  // sessions: how many the kernel's tables hold (the others are carried in user space).
  void SetDatapath(LinuxStack::Datapath datapath, std::uint32_t sessions = kKernelSessions);
  static constexpr std::uint32_t kKernelSessions = engine::Engine::kKernelSessions;
  // After Start: "kernel path", or why the packets are carried in user space.
  std::string DatapathNote() const;
  bool KernelPath() const;

  // A second prefix routed into the device (the users' routed prefixes), before Start:
  // IPv6AddRoute takes prefixes inside it without a kernel route of their own.
  void SetRoutedPool(const std::uint8_t prefix[16], int length);

  // Opens the device, routes the pool into it and starts the workers; 0 or -errno (-EEXIST:
  // the pool is routed already, -EADDRINUSE: the routed pool is). Called by the first
  // AddInterface when not before.
  int Start();
  // The kernel name of the shared device ("" before Start).
  std::string DeviceName() const;

  // Failures: negative -errno (-ENODEV for a number that is not a session of this stack);
  // 0 from IPv6AddRoute and IPv6DelRoute.
  std::int32_t AddInterface(const std::uint8_t* countedName, std::int32_t a16,
                            std::int32_t a32) override;
  // *mtu receives the device's MTU.
  std::int32_t GetInterfaceSettings(std::int32_t iface, std::int32_t* scratch1,
                                    std::int32_t* scratch2, std::int32_t* scratch3,
                                    std::int32_t* mtu) override;
  // The session's MTU (1280 up to the device's): larger packets to it draw Packet Too Big.
  std::int32_t SetInterfaceSettings(std::int32_t iface, std::int32_t a0, std::int32_t aMinus1,
                                    std::int32_t a0b, std::int32_t mtu) override;
  // The device forwards for every session; accepted for a session and for the loopback.
  std::int32_t SetInterfaceForwarding(std::int32_t iface, std::int32_t on) override;
  std::int32_t SetV4Tunnel(std::int32_t iface, std::uint32_t localV4,
                           std::uint32_t remoteV4) override;
  // The session's own address and its prefix (its inner sources must lie in it, and packets
  // to it go to the session); it must lie in the pool.
  std::int32_t SetInterfaceIp6(std::int32_t iface, const std::uint8_t* localV6,
                               std::int32_t prefixLength, const std::uint8_t* remoteV6,
                               std::int32_t a0) override;
  // A prefix inside the pool or the routed pool sent to the session; others, and one taken
  // already, are refused (0).
  std::int32_t IPv6AddRoute(const std::uint8_t* destination, const std::uint8_t* nextHop,
                            std::int32_t prefixLength, std::int32_t iface) override;
  std::int32_t IPv6DelRoute(std::int32_t routeHandle) override;
  // A session that is down sends and takes no packets.
  std::int32_t SetInterfaceState(std::int32_t iface, std::int32_t up) override;
  std::int32_t RemoveInterface(std::int32_t iface) override;
  std::vector<Problem> Readiness() override;
  std::string ResultText(std::int32_t result) override;

  // A server's shared UDP end (borrowed: it must outlive every session): sessions report an MTU
  // with room for the UDP header and the token, and can join it (JoinUdpHub). Before the first
  // AddInterface.
  void UseUdpHub(datapath::UdpHub* hub);
  // Joins a session to the hub under its token: once the client sent a datagram with it, the
  // session's packets leave over UDP to that endpoint. 0, or -errno (-ENODEV, -ENOTCONN without
  // a hub, as UdpHub::Join).
  std::int32_t JoinUdpHub(std::int32_t iface, const std::uint8_t token[8]);

  // What the operator sees of a session.
  using SessionInfo = engine::SessionInfo;
  std::vector<SessionInfo> Sessions() const;
  bool Session(std::int32_t iface, SessionInfo* info) const;
  // Packets no session took: inbound from unknown senders, outbound to no session.
  using EngineStats = engine::EngineStats;
  EngineStats Stats() const;

 private:
  std::unique_ptr<engine::Engine> engine_;
};

}  // namespace v6tunnel
