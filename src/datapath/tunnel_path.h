// One tunnel's data path between a TUN device and an outer datagram socket: a thread per
// direction. The way out reads packets from the device (with their offload header), splits
// them and hands them to the transport's batch; the way in hands each received datagram to the
// transport, which unwraps the inner packets, and merges TCP segments into one write to the
// device. Both threads stop on Stop(), destruction, or when the TUN device goes away.
// A transport derives from it and calls Stop() in its own destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "datapath/offload.h"
#include "datapath/path_mtu.h"
#include "platform/packet_io.h"
#include "platform/tun.h"

namespace v6tunnel::datapath {

class TunnelPath {
 public:
  struct Counters {
    std::atomic<std::uint64_t> sent{0};          // outer datagrams sent
    std::atomic<std::uint64_t> received{0};      // packets delivered to the TUN device
    std::atomic<std::uint64_t> dropped{0};       // inbound packets refused by the checks
    std::atomic<std::uint64_t> sendErrors{0};    // outbound packets the network refused
    std::atomic<std::uint64_t> tooBig{0};        // Packet Too Big messages answered
    std::atomic<std::uint64_t> socketErrors{0};  // errors (ICMP reports) read off the socket
    std::atomic<std::uint64_t> unknownToken{0};  // datagrams without the session's token
  };

  virtual ~TunnelPath();
  TunnelPath(const TunnelPath&) = delete;
  TunnelPath& operator=(const TunnelPath&) = delete;

  // Stops both threads and closes the socket; a transport that feeds the device from elsewhere
  // too ends that first.
  virtual void Stop();
  // False once stopped or after the TUN device went away.
  bool Running() const { return running_.load(); }
  // The local IPv6 address: inner packets from it are refused, and it signs Packet Too Big.
  void SetLocalV6(const std::uint8_t address[16]);
  const Counters& counters() const { return counters_; }
  // Called on the way-in thread with the socket's path MTU after the socket reported an error
  // (an ICMP report, which may have taught the path MTU), and once a second besides (a learnt
  // path MTU expires); null: nobody.
  void SetOnSocketError(std::function<void(int pathMtu)> onError);
  // The address (0: any) and port its socket sends from, network order.
  void LocalEndpoint(std::uint32_t* v4, std::uint16_t* port) const;

  // For tests: the next start in this process fails at this step as the system would fail it.
  enum class Fault { kNone, kBuffers, kFirstThread, kSecondThread };
  static void InjectFault(Fault fault);

 protected:
  static constexpr std::size_t kMaxPacket = 65536;
  static constexpr std::size_t kBatch = platform::kMaxBatch;

  // Outer datagrams waiting for one send, or slots for one receive. The slots are large, but
  // only the pages a datagram touches become resident.
  struct Batch {
    Batch();
    std::uint8_t* Slot(std::size_t i) { return data.get() + i * kMaxPacket; }
    std::size_t Free() const { return kBatch - count; }
    std::unique_ptr<std::uint8_t[]> data;
    platform::Datagram d[kBatch];
    std::size_t count = 0;
    int sock = -1;  // the socket its datagrams leave on; -1: the path's own
  };

  TunnelPath();

  // Starts both directions between tun (borrowed: it must outlive the path) and sock (owned
  // from here on, closed on failure). Result 0 or -errno (-ENOMEM without buffers, -EAGAIN
  // without threads: then nothing is left running or open). Never throws.
  int StartPath(const platform::TunDevice& tun, int sock);

  // The transport's way out: queues the outer datagrams of one packet read from the device
  // (len bytes, offload header hdr) in out, sending out first when it has no room. False drops
  // the packet.
  virtual bool Queue(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, Batch& out) = 0;
  // The way in: unwraps one received datagram and hands each inner packet to Inner.
  virtual void Unwrap(const platform::Datagram& d, const std::uint8_t own[16]) = 0;
  // A datagram of out that sock refused as too big for the path.
  virtual void TooBig(const platform::Datagram& d, int sock) = 0;
  // The path MTU the kernel knows now toward the far end (a fresh route look-up), or 0.
  virtual int PathMtuNow() { return platform::PeerPathMtu(sock_); }

  // Sends every queued datagram of out, waiting while the socket is full; empties out.
  void Send(Batch& out);
  // Queues one packet as token-framed UDP datagrams to toV4:toPort (network order; 0: the
  // connected far end), split TCP super-packets in rows for one segmentation-offload send each.
  bool QueueUdp(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, Batch& out,
                const std::uint8_t* token, std::uint32_t toV4, std::uint16_t toPort);
  // A datagram sock refused as too big for a path MTU of pathMtu (token frames when udp): its
  // first inner packet's sender learns the inner MTU from a Packet Too Big, or, where the path
  // cannot carry the IPv6 minimum, it leaves again without DF.
  void Oversize(const platform::Datagram& d, bool udp, int pathMtu, int sock);
  bool TunOffloads() const { return tun_.vnetHdr; }
  // One inner packet for the device: merged with its neighbours when the device takes offloads.
  void Inner(const std::uint8_t* pkt, std::size_t len);
  // Writes one packet to the device (with a vnet header when it has them); false when the
  // device is gone.
  bool WriteTun(const void* vnetHdr, const std::uint8_t* pkt, std::size_t len);
  void LocalV6(std::uint8_t out[16]);

  int sock_ = -1;
  Counters counters_;

 private:
  struct Buffers;
  void Outbound();
  void Inbound();
  void Halt();
  // True when more datagrams arrive within a short wait.
  bool MoreSoon();

  platform::TunDevice tun_;
  int stop_ = -1;  // readable once the path must stop
  std::thread out_, in_;
  std::unique_ptr<Buffers> bufs_;  // made before the threads, so they never allocate
  std::atomic<bool> running_{false};
  std::mutex localMu_;
  std::uint8_t localV6_[16] = {};
  std::function<void(int)> onSocketError_;  // under localMu_
  TooBigLimit tooBigLimit_;
};

}  // namespace v6tunnel::datapath
