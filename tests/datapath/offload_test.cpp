// TSO split on the way out and segment merging on the way in, on hand-made TCP/UDP packets.
#include "datapath/offload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datapath/packet.h"

namespace v6tunnel::datapath {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// IPv6 + TCP (20-byte header + 12 bytes of options) with the given payload and a valid
// checksum (or, with partial, the pseudo-header sum only, as a device hands it out).
Bytes Tcp(std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10, bool partial = false,
          std::uint8_t fill = 0) {
  Bytes p(40 + 32 + payload, 0);
  std::size_t l4len = 32 + payload;
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(l4len >> 8);
  p[5] = static_cast<std::uint8_t>(l4len);
  p[6] = 6;
  p[7] = 64;
  inet_pton(AF_INET6, "2001:db8::2", &p[8]);
  inet_pton(AF_INET6, "2001:db8::1", &p[24]);
  std::uint8_t* t = &p[40];
  t[0] = 0x9C, t[1] = 0x40, t[2] = 0x14, t[3] = 0x51;  // ports
  t[4] = static_cast<std::uint8_t>(seq >> 24), t[5] = static_cast<std::uint8_t>(seq >> 16);
  t[6] = static_cast<std::uint8_t>(seq >> 8), t[7] = static_cast<std::uint8_t>(seq);
  t[11] = 7;     // ack
  t[12] = 0x80;  // 32-byte header
  t[13] = flags;
  t[14] = 0x10;                                 // window
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamp
  for (std::size_t i = 0; i < payload; ++i) p[72 + i] = static_cast<std::uint8_t>(fill + i * 7);
  std::uint32_t pseudo = Ip6PseudoSum(p.data(), static_cast<std::uint32_t>(l4len), 6);
  if (partial) {
    std::uint16_t f = FoldSum(pseudo);
    t[16] = static_cast<std::uint8_t>(f >> 8), t[17] = static_cast<std::uint8_t>(f);
  } else {
    std::uint16_t c = static_cast<std::uint16_t>(~FoldSum(SumWords(t, l4len, pseudo)));
    t[16] = static_cast<std::uint8_t>(c >> 8), t[17] = static_cast<std::uint8_t>(c);
  }
  return p;
}

struct Collect final : PacketSink {
  std::uint8_t* Slot(std::size_t size) override {
    out.emplace_back(size);
    return out.back().data();
  }
  void Done(std::size_t len) override { out.back().resize(len); }
  std::vector<Bytes> out;
};

TEST(SixIn4Offload, ChecksumMatchesTheRfc1071Example) {
  const std::uint8_t data[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(FoldSum(SumWords(data, sizeof data)), 0xDDF2);
  // Odd lengths pad with a zero byte; every length and alignment agrees with a plain sum.
  std::uint8_t buf[64];
  for (int i = 0; i < 64; ++i) buf[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t off = 0; off < 4; ++off)
    for (std::size_t len = 0; len + off <= 64; ++len) {
      std::uint32_t plain = 0;
      for (std::size_t i = 0; i < len; i += 2)
        plain +=
            static_cast<std::uint32_t>(buf[off + i] << 8 | (i + 1 < len ? buf[off + i + 1] : 0));
      ASSERT_EQ(FoldSum(SumWords(buf + off, len)), FoldSum(plain)) << off << " " << len;
    }
}

TEST(SixIn4Offload, SplitsATcpSuperPacketIntoValidSegments) {
  const std::uint32_t seq = 0xFFFFF000;                  // wraps inside the packet
  Bytes big = Tcp(seq, 3000, 0x18 | 0x80 | 0x01, true);  // ACK PSH CWR FIN
  VnetHdr h;
  h.flags = kVnetNeedsCsum;
  h.gsoType = kGsoTcpV6;
  h.gsoSize = 1400;
  h.csumStart = 40;
  h.csumOffset = 16;
  ASSERT_EQ(SegmentCount(big.data(), big.size(), h), 3u);
  Collect sink;
  ASSERT_TRUE(SplitForSend(big.data(), big.size(), h, sink));
  ASSERT_EQ(sink.out.size(), 3u);
  std::size_t sizes[] = {1400, 1400, 200};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Bytes& s = sink.out[i];
    ASSERT_EQ(s.size(), 72 + sizes[i]);
    EXPECT_TRUE(WellFormedIp6(s.data(), s.size()));
    EXPECT_TRUE(TcpChecksumValid(s.data(), s.size()));
    EXPECT_EQ(Get32(&s[44]), seq + at);
    std::uint8_t flags = s[53];
    EXPECT_EQ(bool(flags & 0x80), i == 0) << "CWR on the first only";
    EXPECT_EQ(bool(flags & 0x09), i == 2) << "FIN and PSH on the last only";
    EXPECT_EQ(0, std::memcmp(&s[72], &big[72 + at], sizes[i]));
    at += sizes[i];
  }
  h.gsoType = 1;  // TCP over IPv4 has no business here
  EXPECT_EQ(SegmentCount(big.data(), big.size(), h), 0u);
}

TEST(SixIn4Offload, CompletesPartialChecksumsAndNeverSendsAZeroUdpChecksum) {
  Bytes tcp = Tcp(1, 100, 0x10, true);
  VnetHdr h;
  h.flags = kVnetNeedsCsum;
  h.csumStart = 40;
  h.csumOffset = 16;
  Collect sink;
  ASSERT_TRUE(SplitForSend(tcp.data(), tcp.size(), h, sink));
  EXPECT_TRUE(TcpChecksumValid(sink.out[0].data(), sink.out[0].size()));

  // UDP whose checksum folds to 0: the payload is chosen to make the sum 0xFFFF.
  Bytes udp(40 + 8 + 2, 0);
  udp[0] = 0x60, udp[5] = 10, udp[6] = 17, udp[7] = 64;
  inet_pton(AF_INET6, "2001:db8::2", &udp[8]);
  inet_pton(AF_INET6, "2001:db8::1", &udp[24]);
  udp[45] = 10;  // UDP length
  std::uint32_t pseudo = Ip6PseudoSum(udp.data(), 10, 17);
  std::uint16_t partial = FoldSum(pseudo);
  udp[46] = static_cast<std::uint8_t>(partial >> 8), udp[47] = static_cast<std::uint8_t>(partial);
  std::uint16_t rest = FoldSum(SumWords(&udp[40], 10));
  std::uint16_t fill = static_cast<std::uint16_t>(0xFFFF - rest);
  udp[48] = static_cast<std::uint8_t>(fill >> 8), udp[49] = static_cast<std::uint8_t>(fill);
  ASSERT_EQ(FoldSum(SumWords(&udp[40], 10)), 0xFFFF);
  ASSERT_TRUE(CompleteChecksum(udp.data(), udp.size(), 40, 6));
  EXPECT_EQ(udp[46], 0xFF);
  EXPECT_EQ(udp[47], 0xFF);
  EXPECT_FALSE(CompleteChecksum(udp.data(), udp.size(), 40, 9)) << "offset beyond the end";
}

struct Written {
  VnetHdr hdr;
  Bytes pkt;
};

void Record(void* ctx, const VnetHdr& hdr, const std::uint8_t* pkt, std::size_t len) {
  static_cast<std::vector<Written>*>(ctx)->push_back({hdr, Bytes(pkt, pkt + len)});
}

TEST(SixIn4Offload, MergesOnlyConsecutiveSegmentsOfOneFlow) {
  Bytes corrupt = Tcp(1000 + 3 * 500, 500);
  corrupt[100] ^= 1;
  Bytes otherAck = Tcp(1000 + 5 * 500, 500);
  otherAck[51] = 8;
  otherAck[57] = static_cast<std::uint8_t>(otherAck[57] - 1);  // keeps the checksum valid
  struct Case {
    const char* what;
    std::vector<Bytes> in;
    std::vector<int> segmentsOut;  // segments per written packet
    bool openAtEnd;                // the last merge may still grow: worth waiting for
  } cases[] = {
      {"in order", {Tcp(1000, 500), Tcp(1500, 500), Tcp(2000, 500)}, {3}, true},
      {"a gap", {Tcp(1000, 500), Tcp(1600, 500)}, {1, 1}, true},
      {"a shorter segment ends it", {Tcp(1000, 500), Tcp(1500, 200), Tcp(1700, 500)}, {2, 1}, true},
      {"a shorter segment closes it", {Tcp(1000, 500), Tcp(1500, 200)}, {2}, false},
      {"PSH ends it", {Tcp(1000, 500), Tcp(1500, 500, 0x18), Tcp(2000, 500)}, {2, 1}, true},
      {"PSH closes it", {Tcp(1000, 500), Tcp(1500, 500, 0x18)}, {2}, false},
      {"FIN is not merged", {Tcp(1000, 500), Tcp(1500, 500, 0x11)}, {1, 1}, false},
      {"bad checksum is not merged", {Tcp(2000, 500), corrupt}, {1, 1}, false},
      {"another ack", {Tcp(3000, 500), Tcp(3500, 500), otherAck}, {2, 1}, true},
      {"pure ack", {Tcp(1000, 0), Tcp(1000, 0)}, {1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Written> out;
    Coalescer merge(Record, &out);
    EXPECT_FALSE(merge.Open());
    for (const Bytes& p : c.in) merge.Add(p.data(), p.size());
    EXPECT_EQ(merge.Open(), c.openAtEnd);
    merge.Flush();
    EXPECT_FALSE(merge.Open());
    ASSERT_EQ(out.size(), c.segmentsOut.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Written& w = out[i];
      int segs = c.segmentsOut[i];
      if (segs == 1) {
        EXPECT_EQ(w.hdr.gsoType, kGsoNone);
        EXPECT_EQ(w.pkt, c.in[next]);
      } else {
        EXPECT_EQ(w.hdr.gsoType, kGsoTcpV6);
        EXPECT_EQ(w.hdr.flags, kVnetNeedsCsum);
        EXPECT_EQ(w.hdr.gsoSize, 500);
        EXPECT_EQ(w.hdr.csumStart, 40);
        EXPECT_EQ(w.hdr.csumOffset, 16);
        // Completing the partial checksum gives a valid segment with every byte in order.
        Bytes full = w.pkt;
        ASSERT_TRUE(CompleteChecksum(full.data(), full.size(), 40, 16));
        EXPECT_TRUE(WellFormedIp6(full.data(), full.size()));
        EXPECT_TRUE(TcpChecksumValid(full.data(), full.size()));
        std::size_t at = 72;
        for (int k = 0; k < segs; ++k) {
          const Bytes& seg = c.in[next + k];
          EXPECT_EQ(0, std::memcmp(&full[at], &seg[72], seg.size() - 72));
          at += seg.size() - 72;
        }
        EXPECT_EQ(at, full.size());
      }
      next += static_cast<std::size_t>(segs);
    }
  }
}

// IPv6 + UDP with the given payload; its checksum valid, or only the pseudo-header sum.
Bytes Udp(std::size_t payload, bool partial) {
  Bytes p(40 + 8 + payload, 0);
  std::size_t l4len = 8 + payload;
  p[0] = 0x60, p[4] = static_cast<std::uint8_t>(l4len >> 8),
  p[5] = static_cast<std::uint8_t>(l4len);
  p[6] = 17, p[7] = 64;
  inet_pton(AF_INET6, "2001:db8::2", &p[8]);
  inet_pton(AF_INET6, "2001:db8::1", &p[24]);
  p[40] = 0x30, p[41] = 0x39, p[42] = 0x00, p[43] = 0x35;  // ports
  p[44] = static_cast<std::uint8_t>(l4len >> 8), p[45] = static_cast<std::uint8_t>(l4len);
  for (std::size_t i = 0; i < payload; ++i) p[48 + i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::uint32_t pseudo = Ip6PseudoSum(p.data(), static_cast<std::uint32_t>(l4len), 17);
  std::uint16_t c = partial ? FoldSum(pseudo)
                            : static_cast<std::uint16_t>(~FoldSum(SumWords(&p[40], l4len, pseudo)));
  p[46] = static_cast<std::uint8_t>(c >> 8), p[47] = static_cast<std::uint8_t>(c);
  return p;
}

TEST(SixIn4Offload, PassesOnPartialChecksumsAsPartial) {
  // A packet whose sender's stack left the checksum to a device reaches the socket with only
  // the pseudo-header sum when it crossed in memory (a veth) or the host's receive offload
  // merged it: it must reach the device as partial. A super-packet larger than any segment
  // also goes as one to be cut again, into segments of the IPv6 minimum MTU.
  Bytes corruptTcp = Tcp(5000, 3000);
  corruptTcp[80] ^= 0x40;
  Bytes corruptUdp = Udp(100, false);
  corruptUdp[60] ^= 0x01;
  struct Case {
    const char* what;
    Bytes pkt;
    std::uint16_t csumOffset;  // 0: written as it came
    std::uint8_t gsoType;
    std::uint16_t gsoSize;
  } cases[] = {
      {"TCP merged by the host", Tcp(5000, 3000, 0x10, true), 16, kGsoTcpV6, 1280 - 72},
      {"TCP merged with CWR", Tcp(5000, 3000, 0x90, true), 16, kGsoTcpV6 | kGsoEcn, 1280 - 72},
      {"one partial TCP segment", Tcp(5000, 1000, 0x11, true), 16, kGsoNone, 0},
      {"a corrupt TCP segment", corruptTcp, 0, kGsoNone, 0},
      {"partial UDP", Udp(1000, true), 6, kGsoNone, 0},
      {"partial UDP without payload", Udp(0, true), 6, kGsoNone, 0},
      {"UDP with its checksum", Udp(100, false), 0, kGsoNone, 0},
      {"corrupt UDP", corruptUdp, 0, kGsoNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Written> out;
    Coalescer merge(Record, &out);
    merge.Add(c.pkt.data(), c.pkt.size());
    merge.Flush();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pkt, c.pkt);
    EXPECT_EQ(out[0].hdr.flags, c.csumOffset ? kVnetNeedsCsum : 0);
    EXPECT_EQ(out[0].hdr.csumStart, c.csumOffset ? 40 : 0);
    EXPECT_EQ(out[0].hdr.csumOffset, c.csumOffset);
    EXPECT_EQ(out[0].hdr.gsoType, c.gsoType);
    EXPECT_EQ(out[0].hdr.gsoSize, c.gsoSize);
    EXPECT_EQ(out[0].hdr.hdrLen, c.gsoSize ? 72 : 0);
  }
}

}  // namespace
}  // namespace v6tunnel::datapath
