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

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "datapath/engine_path.h"
#include "datapath/path_mtu.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/WinsockExt.h"

namespace v6tunnel {
namespace datapath {
class UdpHub;
}

// A readers-writer lock whose writers get in while readers keep coming (the data workers read
// the tables without pause under load; a sign-in must not wait for a lull).
class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class SharedStack final : public WinsockExt {
 public:
  static constexpr std::int32_t kLoopbackInterface = 1;
  static constexpr int kDeviceMtu = 1500;

  // pool/poolLength: the prefix routed into the device (every session's addresses lie in it).
  // workers: data workers (0: one per core).
  SharedStack(const std::uint8_t pool[16], int poolLength, int workers = 0);
  ~SharedStack() override;  // stops the workers; the device, its route and sockets go

  // Where packets are carried, before Start: kAuto takes the kernel path when it can be had
  // (DatapathNote says why not), kKernel fails Start without it, kUser never attaches anything.
  // sessions: how many the kernel's tables hold (the others are carried in user space).
  void SetDatapath(LinuxStack::Datapath datapath, std::uint32_t sessions = kKernelSessions);
  static constexpr std::uint32_t kKernelSessions = 16384;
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
  struct SessionInfo {
    std::int32_t iface = 0;
    std::string name;  // the counted name of AddInterface
    std::uint32_t localV4 = 0, remoteV4 = 0;
    std::uint8_t localV6[16] = {};
    std::uint8_t peerV6[16] = {};
    bool up = false;
    bool udp = false;  // over UDP: udpV4:udpPort is the client's endpoint
    std::uint32_t udpV4 = 0;
    std::uint16_t udpPort = 0;
    std::int64_t since = 0;                      // Unix time of AddInterface
    std::uint64_t packetsOut = 0, bytesOut = 0;  // to the client
    std::uint64_t packetsIn = 0, bytesIn = 0;    // from the client
    std::uint64_t dropped = 0;                   // inbound packets refused
    std::uint64_t kernelOut = 0, kernelIn = 0;   // of the packets, those the kernel carried
  };
  std::vector<SessionInfo> Sessions() const;
  bool Session(std::int32_t iface, SessionInfo* info) const;
  // Packets no session took: inbound from unknown senders, outbound to no session.
  struct EngineStats {
    std::uint64_t unknownSender = 0, noSession = 0, sendErrors = 0;
    int workers = 0;
    bool kernel = false;  // the kernel path carries
  };
  EngineStats Stats() const;

 private:
  struct Sess;
  struct RouteEntry;
  struct Socket;
  struct Worker;
  struct Key {
    std::uint64_t hi, lo;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>((k.hi * 0x9E3779B97F4A7C15ull) ^ k.lo ^ (k.lo >> 29));
    }
  };

  int StartLocked();
  Sess* Find(std::int32_t iface) const;
  // Inner destination lookup: the session of the longest registered prefix holding addr.
  Sess* ByDestination(const std::uint8_t addr[16]) const;
  void AddPrefix(const std::uint8_t prefix[16], int length, Sess* s);
  void DropPrefix(const std::uint8_t prefix[16], int length, Sess* s);
  void DropOuter(Sess* s);
  bool InPool(const std::uint8_t addr[16], int length) const;
  bool InRoutedPool(const std::uint8_t addr[16], int length) const;
  void Run(Worker& w);
  void FromDevice(Worker& w);
  void FromSocket(Worker& w, Socket& sock);
  // A packet the hub received for session s (see Sess).
  void FromHub(Sess& s, const void* hdr, const std::uint8_t* pkt, std::size_t len);
  // The kernel path's view of a session, its 6in4 sender and the prefix lengths in use.
  void KernelSync(Sess* s);
  void KernelSender(std::uint32_t remoteV4, std::uint32_t bound);
  void KernelLengths();  // after a length gained or lost its entries
  void UsedLengths();
  void Moved(Sess& s);

  std::uint8_t pool_[16];
  int poolLength_;
  std::uint8_t routedPool_[16] = {};
  int routedLength_ = -1;  // none
  int wantWorkers_;

  mutable WriterFirstLock mu_;  // the tables; workers read them per batch
  bool started_ = false;
  int startError_ = 0;
  int ifindex_ = 0;
  std::string deviceName_;
  int stop_ = -1;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::unordered_map<std::int32_t, std::unique_ptr<Sess>> sessions_;
  std::unordered_map<std::uint32_t, std::vector<Sess*>> byOuter_;  // remote IPv4 -> sessions
  std::unordered_map<Key, Sess*, KeyHash> byPrefix_[129];
  int prefixUse_[129] = {};       // entries per length
  std::vector<int> usedLengths_;  // the lengths with entries, longest first
  std::unordered_map<std::int32_t, std::unique_ptr<RouteEntry>> routes_;
  std::int32_t nextIface_ = 2;  // 1 is the loopback's
  std::int32_t nextRoute_ = 1;

  datapath::UdpHub* hub_ = nullptr;
  LinuxStack::Datapath datapath_ = LinuxStack::Datapath::kAuto;
  std::uint32_t kernelSessions_ = kKernelSessions;
  mutable datapath::EnginePath kernel_;  // its figures are read under the shared lock
  std::string datapathNote_;
  bool hubInKernel_ = false;
  std::vector<std::uint32_t> freeSlots_;
  std::uint32_t nextSlot_ = 0;
  std::atomic<std::uint64_t> unknownSender_{0}, noSession_{0}, sendErrors_{0};
  datapath::TooBigLimit tooBigLimit_;  // Packet Too Big messages the workers send
};

}  // namespace v6tunnel
