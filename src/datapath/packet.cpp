/*
 * Does the checksum arithmetic, unwraps IPv6 from IPv4 and writes two kinds of ICMPv6 answer.
 * SumWords returns a sum that is not yet folded and takes an earlier one to continue from, so a
 * pseudo-header sum from Ip6PseudoSum can seed the sum over the payload. FoldSum then brings it to
 * 16 bits, and the complement of that goes into the packet. The checksum field must be zero while
 * a new sum is taken.
 */
#include "datapath/packet.h"

#include <cstring>

namespace v6tunnel::datapath {
namespace {

constexpr std::uint8_t kProtoIpv6 = 41;
constexpr std::uint8_t kProtoIcmp6 = 58;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

// Sums native 16-bit words, 32 bits at a time, and turns the result into network order at
// the end: the one's-complement sum does not depend on byte order (RFC 1071 §2 B).
std::uint32_t SumWords(const std::uint8_t* data, std::size_t len, std::uint32_t sum) {
  std::uint64_t s = 0;
  for (; len >= 16; data += 16, len -= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 8);
    // Each round adds less than 2^34, so the carries of any packet fit in the 64 bits. The memcpy
    // calls allow data at any alignment.
    s += (a & 0xFFFFFFFFu) + (a >> 32) + (b & 0xFFFFFFFFu) + (b >> 32);
  }
  for (; len >= 4; data += 4, len -= 4) {
    std::uint32_t w;
    std::memcpy(&w, data, 4);
    s += w;
  }
  // The last 0 to 3 bytes are padded with zeros, so a lone 0x12 counts as 0x1200. When sums are
  // chained, every piece but the last must therefore have an even length.
  std::uint8_t tail[4] = {};
  std::memcpy(tail, data, len);
  std::uint32_t w;
  std::memcpy(&w, tail, 4);
  s += w;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  // Taken in memory order, the bytes give the network value on either kind of machine: 12 34 is
  // 0x3412 on a little-endian one and comes out as 0x1234.
  std::uint16_t native = static_cast<std::uint16_t>(s);
  std::uint8_t bytes[2];
  std::memcpy(bytes, &native, 2);
  std::uint64_t total = static_cast<std::uint64_t>(bytes[0] << 8 | bytes[1]) + sum;
  while (total >> 32) total = (total & 0xFFFFFFFFu) + (total >> 32);
  return static_cast<std::uint32_t>(total);
}

// One pass may leave a carry: 0x1FFFF becomes 0x10000, then 1. Data summed together with its
// correct checksum folds to 0xFFFF.
std::uint16_t FoldSum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint32_t Ip6PseudoSum(const std::uint8_t* ip6, std::uint32_t upperLength,
                           std::uint8_t nextHeader) {
  // Source and destination lie side by side at bytes 8 to 39, so one call sums both.
  std::uint32_t sum = SumWords(ip6 + 8, 32);
  std::uint64_t s = sum;
  s += upperLength >> 16;
  s += upperLength & 0xFFFF;
  s += nextHeader;
  while (s >> 32) s = (s & 0xFFFFFFFFu) + (s >> 32);
  return static_cast<std::uint32_t>(s);
}

bool WellFormedIp6(const std::uint8_t* pkt, std::size_t len) {
  // The length must match exactly: trailing bytes are refused as well as a cut packet.
  return len >= kIp6Header && (pkt[0] >> 4) == 6 && Get16(pkt + 4) + kIp6Header == len;
}

bool ImplausibleSource(const std::uint8_t src[16], const std::uint8_t ownV6[16]) {
  if (src[0] == 0xFF) return true;  // multicast
  if (AllZero(src, 10)) {
    // ::, ::1, ::a.b.c.d (compatible) and ::ffff:a.b.c.d (mapped)
    if (AllZero(src + 10, 2) || (src[10] == 0xFF && src[11] == 0xFF)) return true;
  }
  // A null or all-zero ownV6 means the own address is not known, and the comparison is skipped.
  return ownV6 && !AllZero(ownV6, 16) && std::memcmp(src, ownV6, 16) == 0;
}

// True for packets from :: to a link-local multicast group, such as the probes of duplicate
// address detection. The mask ignores the flag bits, so ff12:: counts like ff02::. The caller
// ensures a full IPv6 header.
bool LinkChatter(const std::uint8_t* ip6) {
  const std::uint8_t* dst = ip6 + 24;
  return AllZero(ip6 + 8, 16) && dst[0] == 0xFF && (dst[1] & 0x0F) == 0x02;
}

// RFC 4213 §3.6: the IPv4 source must be the configured far end; reassembly is the kernel's.
Decap Decapsulate(const std::uint8_t* pkt, std::size_t len, std::uint32_t remoteV4,
                  const std::uint8_t ownV6[16], std::size_t* innerOffset,
                  std::size_t* innerLength) {
  if (len < kIp4HeaderMin || (pkt[0] >> 4) != 4) return Decap::kMalformed;
  std::size_t ihl = static_cast<std::size_t>(pkt[0] & 0x0F) * 4;
  std::size_t total = Get16(pkt + 2);
  // From here on the header's total length is the bound, not len, so bytes after the IPv4 packet
  // are ignored.
  if (ihl < kIp4HeaderMin || total < ihl || total > len) return Decap::kMalformed;
  if (pkt[9] != kProtoIpv6) return Decap::kNotIpv6;
  // Compared as bytes in memory, so remoteV4 must be in network order.
  if (std::memcmp(pkt + 12, &remoteV4, 4) != 0) return Decap::kWrongSender;
  const std::uint8_t* inner = pkt + ihl;
  std::size_t avail = total - ihl;
  if (avail < kIp6Header || (inner[0] >> 4) != 6) return Decap::kNotIpv6;
  std::size_t innerLen = Get16(inner + 4) + kIp6Header;
  // The inner packet may be shorter than the room: with total 80 and ihl 20, 60 bytes are there,
  // and a payload length of 8 gives an innerLen of 48.
  if (innerLen > avail) return Decap::kMalformed;
  // Chatter has the source ::, which is already refused here; LinkChatter only picks the verdict.
  // The two outputs are set only with kOk.
  if (ImplausibleSource(inner + 8, ownV6))
    return LinkChatter(inner) ? Decap::kLinkChatter : Decap::kImplausibleSource;
  *innerOffset = ihl;
  *innerLength = innerLen;
  return Decap::kOk;
}

std::size_t BuildPacketTooBig(const std::uint8_t* pkt, std::size_t len, std::uint32_t mtu,
                              const std::uint8_t from[16], std::uint8_t* out) {
  if (len < kIp6Header) return 0;
  const std::uint8_t* src = pkt + 8;
  // A multicast or unspecified source is nobody to send an answer to.
  if (src[0] == 0xFF || AllZero(src, 16)) return 0;
  // An ICMPv6 error message (type below 128) never draws another error.
  if (pkt[6] == kProtoIcmp6 && (len < kIp6Header + 1 || pkt[kIp6Header] < 128)) return 0;
  std::size_t quoted = len;
  // Keeps the whole answer within the IPv6 minimum MTU: 1280 - 40 - 8 leaves 1232 bytes to quote.
  // out needs room for both headers and the quote, and must not overlap pkt.
  if (quoted > kIp6MinMtu - kIp6Header - 8) quoted = kIp6MinMtu - kIp6Header - 8;
  std::size_t icmpLen = 8 + quoted;
  std::memset(out, 0, kIp6Header + 8);
  out[0] = 0x60;
  Put16(out + 4, static_cast<std::uint16_t>(icmpLen));
  out[6] = kProtoIcmp6;
  out[7] = 64;
  std::memcpy(out + 8, from, 16);
  std::memcpy(out + 24, src, 16);
  std::uint8_t* icmp = out + kIp6Header;
  icmp[0] = 2;  // Packet Too Big
  icmp[1] = 0;
  icmp[4] = static_cast<std::uint8_t>(mtu >> 24);
  icmp[5] = static_cast<std::uint8_t>(mtu >> 16);
  icmp[6] = static_cast<std::uint8_t>(mtu >> 8);
  icmp[7] = static_cast<std::uint8_t>(mtu);
  std::memcpy(icmp + 8, pkt, quoted);
  std::uint32_t sum = SumWords(icmp, icmpLen, Ip6PseudoSum(out, icmpLen, kProtoIcmp6));
  Put16(icmp + 2, static_cast<std::uint16_t>(~FoldSum(sum)));
  return kIp6Header + icmpLen;
}

bool TurnIntoEchoReply(std::uint8_t* pkt, std::size_t len) {
  if (!WellFormedIp6(pkt, len) || len < kIp6Header + 8 || pkt[6] != kProtoIcmp6) return false;
  std::uint8_t* icmp = pkt + kIp6Header;
  // The destination becomes the reply's source, which may not be multicast. Each refusal comes
  // before the first write, so a refused packet is unchanged.
  if (icmp[0] != 128 || icmp[1] != 0 || pkt[24] == 0xFF) return false;
  const std::size_t icmpLen = len - kIp6Header;
  std::uint8_t from[16];
  std::memcpy(from, pkt + 8, 16);
  std::memcpy(pkt + 8, pkt + 24, 16);
  std::memcpy(pkt + 24, from, 16);
  pkt[7] = 64;
  icmp[0] = 129;
  // The old checksum must not enter the new sum. Identifier, sequence number and data stay as they
  // came.
  icmp[2] = icmp[3] = 0;
  std::uint32_t sum = SumWords(icmp, icmpLen, Ip6PseudoSum(pkt, icmpLen, kProtoIcmp6));
  Put16(icmp + 2, static_cast<std::uint16_t>(~FoldSum(sum)));
  return true;
}

}  // namespace v6tunnel::datapath
