// The IPv6-in-UDP data path of one tunnel end (a client's): IPv6 packets read from a TUN device
// leave token-framed in UDP datagrams to the server's port, split TCP super-packets as one
// segmentation-offload send each; datagrams from the server arrive glued by receive offload,
// are checked against the token and merged into super-packets for the device. A keep-alive
// keeps a NAT's mapping open.
#pragma once

#include <cstdint>

#include "datapath/keyed_keepalive.h"
#include "datapath/tunnel_path.h"
#include "datapath/udp_frame.h"

namespace v6tunnel::datapath {

class UdpPath final : public TunnelPath {
 public:
  UdpPath() = default;
  ~UdpPath() { Stop(); }

  // Starts both directions between tun (borrowed: it must outlive the path) and a UDP socket
  // bound to localV4:localPort (any address when it is not this host's, port 0: any) and
  // connected to remoteV4:remotePort (network order). Result 0 or -errno, as
  // SixIn4Path::Start.
  int Start(const platform::TunDevice& tun, std::uint32_t localV4, std::uint16_t localPort,
            std::uint32_t remoteV4, std::uint16_t remotePort, const std::uint8_t token[kTokenLen]);
  // Sends the token alone, or with a key a keyed keep-alive with the next counter; calls are
  // serialised with Start and Stop. Result 0 or -errno.
  int SendKeepAlive();
  void SetKeepAliveKey(const std::uint8_t key[kKeepAliveKeyLen]);

 private:
  bool Queue(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, Batch& out) override;
  void Unwrap(const platform::Datagram& d, const std::uint8_t own[16]) override;
  void TooBig(const platform::Datagram& d, int sock) override;

  std::uint8_t token_[kTokenLen] = {};
  bool keyed_ = false;
  std::uint8_t key_[kKeepAliveKeyLen] = {};
  std::uint64_t counter_ = 0;
};

}  // namespace v6tunnel::datapath
