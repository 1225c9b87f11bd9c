// The 6in4 data path (RFC 4213) of one tunnel: IPv6 packets read from a TUN device leave in
// IPv4 protocol-41 datagrams to the far end, and datagrams from the far end enter the device.
// A server's end may also join its UDP hub: once the client's first datagram with the
// session's token has come, packets leave token-framed over UDP to where its latest came from,
// and protocol 41 is dropped and counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "datapath/tunnel_path.h"
#include "datapath/udp_hub.h"

namespace v6tunnel::datapath {

class SixIn4Path final : public TunnelPath, private UdpHub::Member {
 public:
  SixIn4Path() = default;
  ~SixIn4Path() { Stop(); }

  // Starts both directions between tun (borrowed: it must outlive the path) and a raw
  // protocol-41 socket bound to localV4 and connected to remoteV4 (network order). When
  // localV4 is not an address of this host (a NAT in between), the socket is bound to any
  // address. Result 0 or -errno (-ENOMEM without buffers, -EAGAIN without threads: then
  // nothing is left running or open); a running path is stopped first. Never throws.
  int Start(const platform::TunDevice& tun, std::uint32_t localV4, std::uint32_t remoteV4);
  // Joins a running path to hub (which must outlive it) under the session's token. 0 or
  // -errno (-ENOTCONN when not running, or as UdpHub::Join).
  int JoinHub(UdpHub& hub, const std::uint8_t token[kTokenLen]);
  // Leaves the hub, then stops.
  void Stop() override;
  // The client's tunnel address, where the hub sends challenges.
  void SetPeerV6(const std::uint8_t address[16]);

 private:
  bool Queue(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, Batch& out) override;
  void Unwrap(const platform::Datagram& d, const std::uint8_t own[16]) override;
  void TooBig(const platform::Datagram& d, int sock) override;
  // A raw socket names no peer port: the route toward the far end is asked.
  int PathMtuNow() override { return platform::UdpPathMtu(remoteV4_, 0); }

  void OwnV6(std::uint8_t out[16]) override { LocalV6(out); }
  bool Offloads() override { return TunOffloads(); }
  void Write(const VnetHdr* hdr, const std::uint8_t* pkt, std::size_t len) override;
  void Refused() override { ++counters_.dropped; }
  bool PeerV6(std::uint8_t out[16]) override;

  std::uint32_t remoteV4_ = 0;
  std::atomic<UdpHub*> hub_{nullptr};
  std::uint8_t token_[kTokenLen] = {};
  std::mutex peerMu_;
  std::uint8_t peerV6_[16] = {};
  bool havePeer_ = false;
};

}  // namespace v6tunnel::datapath
