// Checks and builders of the 6in4 data path on hand-made packets.
#include "datapath/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace v6tunnel::datapath {
namespace {

// Here `payload` counts only the bytes after the 40-byte header, and it goes big-endian into the
// length field: 1400 is 0x05 0x78. The default first byte, 128, is the ICMPv6 type of an echo
// request; it is not written when the payload is empty. No transport checksum is filled in.
std::vector<std::uint8_t> Ip6(const char* src, const char* dst, std::uint8_t next,
                              std::size_t payload, std::uint8_t firstPayloadByte = 128) {
  std::vector<std::uint8_t> p(kIp6Header + payload, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  p[6] = next;
  p[7] = 64;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  if (payload) p[kIp6Header] = firstPayloadByte;
  return p;
}

// Wraps `payload` in a 20-byte header without options (0x45: version 4, five 32-bit words). The
// total length leaves out `extraTail`, so those bytes look like padding after the datagram: a
// 48-byte inner packet with a tail of 6 gives a 74-byte buffer that claims 68. The header checksum
// stays zero.
std::vector<std::uint8_t> Ip4(const char* src, std::uint8_t proto,
                              const std::vector<std::uint8_t>& payload, int extraTail = 0) {
  std::vector<std::uint8_t> p(20 + payload.size() + extraTail, 0);
  p[0] = 0x45;
  std::size_t total = 20 + payload.size();
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = proto;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, "192.0.2.1", &p[16]);
  if (!payload.empty()) std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}

// The result stays in network byte order, as inet_pton stores it.
std::uint32_t V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Each row breaks one thing about an otherwise acceptable packet, or shows a variation that must
// still pass. An unspecified source is told apart by its destination: towards ff02::16 it counts
// as link chatter, towards ff05::2 or a unicast address as implausible.
TEST(SixIn4Packet, DecapsulatesOnlyPlausiblePacketsOfTheFarEnd) {
  std::uint8_t own[16];
  inet_pton(AF_INET6, "2001:db8::2", own);
  auto good = Ip6("2001:db8::1", "2001:db8::2", 58, 8);
  auto trimmed = Ip4("192.0.2.2", 41, good);
  // The total length drops from 68 to 64, leaving 44 bytes for an inner packet that claims 48. The
  // buffer itself keeps all 68 bytes, so only a check against the IPv4 length can notice.
  trimmed[3] = static_cast<std::uint8_t>(trimmed[3] - 4);  // inner claims more than is there
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pkt;
    Decap want;
  } cases[] = {
      {"good", Ip4("192.0.2.2", 41, good), Decap::kOk},
      {"padding after the datagram", Ip4("192.0.2.2", 41, good, 6), Decap::kOk},
      {"other sender", Ip4("192.0.2.3", 41, good), Decap::kWrongSender},
      {"other protocol", Ip4("192.0.2.2", 4, good), Decap::kNotIpv6},
      {"inner IPv4", Ip4("192.0.2.2", 41, Ip4("192.0.2.2", 1, {})), Decap::kNotIpv6},
      {"short inner", Ip4("192.0.2.2", 41, {0x60, 0, 0, 0}), Decap::kNotIpv6},
      {"inner longer than the datagram", trimmed, Decap::kMalformed},
      {"truncated header", {0x45, 0, 0}, Decap::kMalformed},
      {"multicast source", Ip4("192.0.2.2", 41, Ip6("ff02::1", "2001:db8::2", 58, 8)),
       Decap::kImplausibleSource},
      {"our own address", Ip4("192.0.2.2", 41, Ip6("2001:db8::2", "2001:db8::2", 58, 8)),
       Decap::kImplausibleSource},
      {"unspecified", Ip4("192.0.2.2", 41, Ip6("::", "2001:db8::2", 58, 8)),
       Decap::kImplausibleSource},
      {"unspecified to a link-scope group (MLD before a link-local address)",
       Ip4("192.0.2.2", 41, Ip6("::", "ff02::16", 0, 8)), Decap::kLinkChatter},
      {"unspecified to a site-scope group", Ip4("192.0.2.2", 41, Ip6("::", "ff05::2", 58, 8)),
       Decap::kImplausibleSource},
      {"link-local to a link-scope group", Ip4("192.0.2.2", 41, Ip6("fe80::1", "ff02::16", 0, 8)),
       Decap::kOk},
      {"loopback", Ip4("192.0.2.2", 41, Ip6("::1", "2001:db8::2", 58, 8)),
       Decap::kImplausibleSource},
      {"IPv4-mapped", Ip4("192.0.2.2", 41, Ip6("::ffff:10.0.0.1", "2001:db8::2", 58, 8)),
       Decap::kImplausibleSource},
      {"IPv4-compatible", Ip4("192.0.2.2", 41, Ip6("::10.0.0.1", "2001:db8::2", 58, 8)),
       Decap::kImplausibleSource},
      {"any global source", Ip4("192.0.2.2", 41, Ip6("2001:db8:77::5", "2001:db8::2", 58, 8)),
       Decap::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t off = 0, len = 0;
    EXPECT_EQ(Decapsulate(c.pkt.data(), c.pkt.size(), V4("192.0.2.2"), own, &off, &len), c.want);
    if (c.want == Decap::kOk) {
      EXPECT_EQ(off, 20u);
      // Every accepted row carries 40 + 8 = 48 inner bytes, so the row with 6 bytes of padding
      // must report 48 as well, not 54.
      EXPECT_EQ(len, good.size());
    }
  }
}

TEST(SixIn4Packet, PacketTooBigQuotesThePacketWithAValidChecksum) {
  std::uint8_t from[16];
  inet_pton(AF_INET6, "2001:db8::2", from);
  auto big = Ip6("2001:db8::2", "2001:db8:5::5", 17, 1400);
  std::vector<std::uint8_t> out(kIp6MinMtu);
  // The 1440-byte packet cannot be quoted whole: after 40 bytes of IPv6 and 8 of ICMPv6 header,
  // 1280 - 48 = 1232 bytes of it remain.
  std::size_t n = BuildPacketTooBig(big.data(), big.size(), 1380, from, out.data());
  ASSERT_EQ(n, kIp6MinMtu) << "quotes as much as fits in the minimum MTU";
  EXPECT_TRUE(WellFormedIp6(out.data(), n));
  EXPECT_EQ(0, std::memcmp(&out[24], &big[8], 16)) << "goes to the sender";
  EXPECT_EQ(out[40], 2);
  EXPECT_EQ((out[44] << 24) | (out[45] << 16) | (out[46] << 8) | out[47], 1380);
  // The sum runs over the message with its checksum field included, plus the pseudo-header for
  // protocol 58; a correct checksum makes it fold to 0xFFFF.
  std::uint32_t sum = SumWords(&out[40], n - 40, Ip6PseudoSum(out.data(), n - 40, 58));
  EXPECT_EQ(FoldSum(sum), 0xFFFF) << "checksum verifies";
  EXPECT_EQ(0, std::memcmp(&out[48], big.data(), n - 48));

  // An error must not be answered with another error, or two nodes could keep each other busy, and
  // a multicast or unspecified source names no single host to answer. The builder then returns 0.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pkt;
  } none[] = {
      {"an ICMPv6 error", Ip6("2001:db8::2", "2001:db8:5::5", 58, 1400, 1)},
      {"multicast source", Ip6("ff02::1", "2001:db8:5::5", 17, 1400)},
      {"unspecified source", Ip6("::", "2001:db8:5::5", 17, 1400)},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BuildPacketTooBig(c.pkt.data(), c.pkt.size(), 1380, from, out.data()), 0u);
  }
  // This differs from the refused ICMPv6 error in its type byte: types from 128 up are
  // informational, those below are errors.
  auto echo = Ip6("2001:db8::2", "2001:db8:5::5", 58, 1400, 128);
  EXPECT_GT(BuildPacketTooBig(echo.data(), echo.size(), 1380, from, out.data()), 0u)
      << "an echo request is answered";
}

TEST(SixIn4Packet, EchoRequestsTurnIntoRepliesWithAValidChecksum) {
  auto pkt = Ip6("2001:db8::2", "2001:db8:5::5", 58, 64, 128);
  // Fills identifier, sequence number and data, starting past type, code and checksum. The
  // request's checksum field stays zero, yet the reply's checksum has to verify below.
  for (std::size_t i = kIp6Header + 4; i < pkt.size(); ++i) pkt[i] = static_cast<std::uint8_t>(i);
  // The reply is made in place, so the addresses and data to compare with are copied first.
  const auto request = pkt;
  ASSERT_TRUE(TurnIntoEchoReply(pkt.data(), pkt.size()));
  EXPECT_EQ(pkt[kIp6Header], 129);
  EXPECT_EQ(std::memcmp(&pkt[8], &request[24], 16), 0);
  EXPECT_EQ(std::memcmp(&pkt[24], &request[8], 16), 0);
  EXPECT_EQ(std::memcmp(&pkt[kIp6Header + 4], &request[kIp6Header + 4], 60), 0) << "data kept";
  const std::size_t icmpLen = pkt.size() - kIp6Header;
  EXPECT_EQ(FoldSum(SumWords(&pkt[kIp6Header], icmpLen, Ip6PseudoSum(pkt.data(), icmpLen, 58))),
            0xFFFF);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> pkt;
  } refused[] = {
      {"an echo reply", Ip6("2001:db8::2", "2001:db8:5::5", 58, 64, 129)},
      {"not ICMPv6", Ip6("2001:db8::2", "2001:db8:5::5", 17, 64, 128)},
      {"to a multicast group", Ip6("2001:db8::2", "ff02::1", 58, 64, 128)},
      {"too short for an echo", Ip6("2001:db8::2", "2001:db8:5::5", 58, 4, 128)},
  };
  for (Case& c : refused) {
    SCOPED_TRACE(c.what);
    // A refusal must leave the packet byte for byte as it was.
    const auto before = c.pkt;
    EXPECT_FALSE(TurnIntoEchoReply(c.pkt.data(), c.pkt.size()));
    EXPECT_EQ(c.pkt, before);
  }
  auto truncated = Ip6("2001:db8::2", "2001:db8:5::5", 58, 64, 128);
  // The header announces 40 + 64 = 104 bytes but only 103 are passed.
  EXPECT_FALSE(TurnIntoEchoReply(truncated.data(), truncated.size() - 1)) << "length mismatch";
}

}  // namespace
}  // namespace v6tunnel::datapath
