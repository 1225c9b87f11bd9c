// Offloads of a vnet-header TUN device, as pure functions: the way out completes partial
// checksums and splits TCP super-packets into segments (TSO); the way in verifies TCP
// checksums and merges consecutive segments of a flow into one super-packet (GRO).
#pragma once

#include <cstddef>
#include <cstdint>

namespace v6tunnel::datapath {

// The virtio-net header before each packet (host byte order, as the TUN device uses it).
struct VnetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;
};
static_assert(sizeof(VnetHdr) == 10);
constexpr std::uint8_t kVnetNeedsCsum = 1;
constexpr std::uint8_t kVnetDataValid = 2;
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV6 = 4;
constexpr std::uint8_t kGsoEcn = 0x80;

// Where split packets go: Slot gives room for one packet of `size` bytes, Done commits it.
class PacketSink {
 public:
  virtual std::uint8_t* Slot(std::size_t size) = 0;
  virtual void Done(std::size_t len) = 0;

 protected:
  ~PacketSink() = default;
};

// Completes the checksum at csumStart + csumOffset (RFC 1071); a UDP checksum that comes out
// as 0 is sent as 0xFFFF (RFC 768, RFC 8200 §8.1). False when the offsets do not fit.
bool CompleteChecksum(std::uint8_t* pkt, std::size_t len, std::size_t csumStart,
                      std::size_t csumOffset);

// Turns one IPv6 packet read from the device into packets to send, each to sink. The number
// of packets it will produce (0 for a packet to drop) is SegmentCount.
std::size_t SegmentCount(const std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr);
bool SplitForSend(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, PacketSink& sink);

// True when the TCP segment in this IPv6 packet (no extension headers) has a valid checksum.
bool TcpChecksumValid(const std::uint8_t* pkt, std::size_t len);

// Merges TCP segments handed in arrival order; writes every packet, merged or not, through
// write(hdr, packet, len) where the caller sends the header and the packet as one.
class Coalescer {
 public:
  using Writer = void (*)(void* ctx, const VnetHdr& hdr, const std::uint8_t* pkt, std::size_t len);
  Coalescer(Writer write, void* ctx) : write_(write), ctx_(ctx) {}
  void Add(const std::uint8_t* pkt, std::size_t len);
  void Flush();
  // True while a merge is held that more segments may still join (no PSH, no short segment).
  bool Open() const { return len_ != 0 && !closed_; }

 private:
  static constexpr std::size_t kMax = 65535;
  bool Extends(const std::uint8_t* pkt, std::size_t len) const;

  Writer write_;
  void* ctx_;
  std::size_t len_ = 0;  // 0: nothing held
  std::size_t hdrLen_ = 0;
  std::size_t mss_ = 0;
  std::uint32_t nextSeq_ = 0;
  int segments_ = 0;
  bool closed_ = false;
  std::uint8_t buf_[kMax];
};

}  // namespace v6tunnel::datapath
