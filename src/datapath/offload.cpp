#include "datapath/offload.h"

#include <cstring>

#include "datapath/packet.h"

namespace v6tunnel::datapath {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
// No single packet of an Ethernet link is larger.
constexpr std::size_t kLargestSegment = 1500;
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kUrg = 0x20, kEce = 0x40,
                       kCwr = 0x80;

std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}

// The TCP header of a super-packet: its offset and the length of all headers.
bool TcpHeaders(const std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, std::size_t* l4,
                std::size_t* headers) {
  *l4 = hdr.csumStart;
  if (*l4 < kIp6Header || *l4 + 20 > len) return false;
  *headers = *l4 + static_cast<std::size_t>(pkt[*l4 + 12] >> 4) * 4;
  return *headers >= *l4 + 20 && *headers <= len;
}

}  // namespace

bool CompleteChecksum(std::uint8_t* pkt, std::size_t len, std::size_t csumStart,
                      std::size_t csumOffset) {
  if (csumStart > len || csumOffset + 2 > len - csumStart) return false;
  // The field holds the pseudo-header sum already; the rest is summed here.
  std::uint16_t sum =
      static_cast<std::uint16_t>(~FoldSum(SumWords(pkt + csumStart, len - csumStart)));
  bool udp = csumOffset == 6 && len >= kIp6Header && pkt[6] == kUdp;
  if (udp && sum == 0) sum = 0xFFFF;
  Put16(pkt + csumStart + csumOffset, sum);
  return true;
}

std::size_t SegmentCount(const std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr) {
  if (len < kIp6Header || (pkt[0] >> 4) != 6) return 0;
  if (hdr.gsoType == kGsoNone) return WellFormedIp6(pkt, len) ? 1 : 0;
  if ((hdr.gsoType & ~kGsoEcn) != kGsoTcpV6 || hdr.gsoSize == 0) return 0;
  std::size_t l4, headers;
  if (!TcpHeaders(pkt, len, hdr, &l4, &headers)) return 0;
  std::size_t payload = len - headers;
  return payload == 0 ? 1 : (payload + hdr.gsoSize - 1) / hdr.gsoSize;
}

bool SplitForSend(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, PacketSink& sink) {
  if (SegmentCount(pkt, len, hdr) == 0) return false;
  if (hdr.gsoType == kGsoNone) {
    if ((hdr.flags & kVnetNeedsCsum) && !CompleteChecksum(pkt, len, hdr.csumStart, hdr.csumOffset))
      return false;
    std::uint8_t* slot = sink.Slot(len);
    std::memcpy(slot, pkt, len);
    sink.Done(len);
    return true;
  }
  // TSO (RFC 9293 §3.7.1 segments of at most gso_size): headers copied, sequence numbers
  // advanced, FIN and PSH only on the last segment, CWR only on the first.
  std::size_t l4 = 0, headers = 0;
  TcpHeaders(pkt, len, hdr, &l4, &headers);
  std::size_t payload = len - headers;
  std::uint32_t seq = Get32(pkt + l4 + 4);
  std::uint8_t flags = pkt[l4 + 13];
  std::size_t mss = hdr.gsoSize;
  for (std::size_t off = 0; off < payload || off == 0; off += mss) {
    std::size_t n = payload - off < mss ? payload - off : mss;
    std::uint8_t* seg = sink.Slot(headers + n);
    std::memcpy(seg, pkt, headers);
    std::memcpy(seg + headers, pkt + headers + off, n);
    Put16(seg + 4, static_cast<std::uint16_t>(headers + n - kIp6Header));
    Put32(seg + l4 + 4, seq + static_cast<std::uint32_t>(off));
    std::uint8_t f = flags;
    if (off != 0) f = static_cast<std::uint8_t>(f & ~kCwr);
    if (off + n < payload) f = static_cast<std::uint8_t>(f & ~(kFin | kPsh));
    seg[l4 + 13] = f;
    std::uint32_t tcpLen = static_cast<std::uint32_t>(headers - l4 + n);
    Put16(seg + l4 + 16, 0);
    std::uint32_t sum = SumWords(seg + l4, tcpLen, Ip6PseudoSum(seg, tcpLen, kTcp));
    Put16(seg + l4 + 16, static_cast<std::uint16_t>(~FoldSum(sum)));
    sink.Done(headers + n);
    if (payload == 0) break;
  }
  return true;
}

bool TcpChecksumValid(const std::uint8_t* pkt, std::size_t len) {
  std::uint32_t tcpLen = static_cast<std::uint32_t>(len - kIp6Header);
  return FoldSum(SumWords(pkt + kIp6Header, tcpLen, Ip6PseudoSum(pkt, tcpLen, kTcp))) == 0xFFFF;
}

// The IPv6 and TCP headers of a TCP packet with data, together.
static bool TcpHeaderLength(const std::uint8_t* pkt, std::size_t len, std::size_t* headers) {
  if (len < kIp6Header + 20 || pkt[6] != kTcp) return false;
  *headers = kIp6Header + static_cast<std::size_t>(pkt[kIp6Header + 12] >> 4) * 4;
  return *headers >= kIp6Header + 20 && *headers < len;
}

// A segment that may join a merge: plain TCP over IPv6, data, only ACK/PSH, valid checksum.
static bool Mergeable(const std::uint8_t* pkt, std::size_t len, std::size_t* headers) {
  if (!TcpHeaderLength(pkt, len, headers)) return false;
  if (pkt[kIp6Header + 13] & (kFin | kSyn | kRst | kUrg | kEce | kCwr)) return false;
  return TcpChecksumValid(pkt, len);
}

bool Coalescer::Extends(const std::uint8_t* pkt, std::size_t len) const {
  if (len_ == 0 || closed_) return false;
  std::size_t headers = kIp6Header + static_cast<std::size_t>(pkt[kIp6Header + 12] >> 4) * 4;
  std::size_t payload = len - headers;
  const std::uint8_t* t = pkt + kIp6Header;
  const std::uint8_t* h = buf_ + kIp6Header;
  return headers == hdrLen_ && payload <= mss_ && len_ + payload <= kMax &&
         std::memcmp(pkt, buf_, 4) == 0 && pkt[7] == buf_[7] &&            // class, flow, hop limit
         std::memcmp(pkt + 8, buf_ + 8, 32) == 0 &&                        // addresses
         std::memcmp(t, h, 4) == 0 &&                                      // ports
         Get32(t + 4) == nextSeq_ && std::memcmp(t + 8, h + 8, 4) == 0 &&  // ack
         std::memcmp(t + 14, h + 14, 2) == 0 &&                            // window
         std::memcmp(t + 20, h + 20, hdrLen_ - kIp6Header - 20) == 0;      // options
}

// A TCP or UDP packet whose checksum field holds only the pseudo-header sum, as its sender's
// stack leaves it for a device to complete: merged from verified segments by the host's receive
// offload, or never completed because it crossed in memory only (a veth into this namespace,
// wrapped by the far end's kernel path). The field's offset in the transport header, else 0.
static std::size_t PartialChecksum(const std::uint8_t* pkt, std::size_t len) {
  std::size_t field;
  if (len >= kIp6Header + 20 && pkt[6] == kTcp)
    field = 16;
  else if (len >= kIp6Header + 8 && pkt[6] == kUdp)
    field = 6;
  else
    return 0;
  const std::uint8_t* l4 = pkt + kIp6Header;
  std::uint32_t l4Len = static_cast<std::uint32_t>(len - kIp6Header);
  std::uint32_t pseudo = Ip6PseudoSum(pkt, l4Len, pkt[6]);
  std::uint16_t value = static_cast<std::uint16_t>(l4[field] << 8 | l4[field + 1]);
  if (value != FoldSum(pseudo) || FoldSum(SumWords(l4, l4Len, pseudo)) == 0xFFFF) return 0;
  return field;
}

void Coalescer::Add(const std::uint8_t* pkt, std::size_t len) {
  std::size_t headers = 0;
  if (!Mergeable(pkt, len, &headers)) {
    Flush();
    // A partial checksum stays partial: the kernel treats the data as verified and completes
    // the checksum wherever the packet leaves again.
    VnetHdr hdr;
    if (std::size_t field = PartialChecksum(pkt, len)) {
      hdr.flags = kVnetNeedsCsum;
      hdr.csumStart = static_cast<std::uint16_t>(kIp6Header);
      hdr.csumOffset = static_cast<std::uint16_t>(field);
      // Larger than any one segment: TCP that the host merged. Where it is forwarded it is cut
      // again, into segments that every IPv6 link carries.
      if (field == 16 && len > kLargestSegment && TcpHeaderLength(pkt, len, &headers)) {
        hdr.gsoType = kGsoTcpV6 | ((pkt[kIp6Header + 13] & kCwr) ? kGsoEcn : 0);
        hdr.gsoSize = static_cast<std::uint16_t>(kIp6MinMtu - headers);
        hdr.hdrLen = static_cast<std::uint16_t>(headers);
      }
    }
    write_(ctx_, hdr, pkt, len);
    return;
  }
  std::size_t payload = len - headers;
  bool push = pkt[kIp6Header + 13] & kPsh;
  if (Extends(pkt, len)) {
    std::memcpy(buf_ + len_, pkt + headers, payload);
    len_ += payload;
    nextSeq_ += static_cast<std::uint32_t>(payload);
    ++segments_;
    if (push) buf_[kIp6Header + 13] |= kPsh;
    closed_ = push || payload < mss_;
    return;
  }
  Flush();
  std::memcpy(buf_, pkt, len);
  len_ = len;
  hdrLen_ = headers;
  mss_ = payload;
  nextSeq_ = Get32(pkt + kIp6Header + 4) + static_cast<std::uint32_t>(payload);
  segments_ = 1;
  closed_ = push;
}

void Coalescer::Flush() {
  if (len_ == 0) return;
  VnetHdr hdr;
  if (segments_ == 1) {
    hdr.flags = kVnetDataValid;  // verified when it came in
  } else {
    // One super-packet (RFC 9293 segments joined in order); its checksum left partial: the
    // pseudo-header sum in the field, the kernel treats the verified data as good.
    std::uint32_t tcpLen = static_cast<std::uint32_t>(len_ - kIp6Header);
    Put16(buf_ + 4, static_cast<std::uint16_t>(tcpLen));
    Put16(buf_ + kIp6Header + 16, FoldSum(Ip6PseudoSum(buf_, tcpLen, kTcp)));
    hdr.flags = kVnetNeedsCsum;
    hdr.gsoType = kGsoTcpV6;
    hdr.gsoSize = static_cast<std::uint16_t>(mss_);
    hdr.hdrLen = static_cast<std::uint16_t>(hdrLen_);
    hdr.csumStart = static_cast<std::uint16_t>(kIp6Header);
    hdr.csumOffset = 16;
  }
  write_(ctx_, hdr, buf_, len_);
  len_ = 0;
  segments_ = 0;
}

}  // namespace v6tunnel::datapath
