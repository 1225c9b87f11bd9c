// The 6in4 data path (RFC 4213) of one tunnel: IPv6 packets read from a TUN device leave in
// IPv4 protocol-41 datagrams to the far end, and datagrams from the far end enter the device.
#pragma once

#include <cstdint>

#include "datapath/tunnel_path.h"

namespace v6tunnel::datapath {

class SixIn4Path final : public TunnelPath {
 public:
  SixIn4Path() = default;
  ~SixIn4Path() { Stop(); }

  // Starts both directions between tun (borrowed: it must outlive the path) and a raw
  // protocol-41 socket bound to localV4 and connected to remoteV4 (network order). When
  // localV4 is not an address of this host (a NAT in between), the socket is bound to any
  // address. Result 0 or -errno (-ENOMEM without buffers, -EAGAIN without threads: then
  // nothing is left running or open); a running path is stopped first. Never throws.
  int Start(const platform::TunDevice& tun, std::uint32_t localV4, std::uint32_t remoteV4);

 private:
  class Sink;
  bool Queue(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, Batch& out) override;
  void Unwrap(const platform::Datagram& d, const std::uint8_t own[16]) override;
  void TooBig(const platform::Datagram& d) override;

  std::uint32_t remoteV4_ = 0;
};

}  // namespace v6tunnel::datapath
