// What the workers do with a packet, decided on a hand-made table without devices.
#include "engine/verdict.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_fixture.h"

namespace v6tunnel::engine {
namespace {

// Runs hand-built packets through ChooseInbound, ChooseOutbound and WireSize and checks the
// verdict, the session and the measured size. The Inbounds fixture arranges sessions so that the
// outer sender, the socket and the inner source each decide at least one case. Cases are rows of a
// table, and each row's label is streamed into its checks, since one loop runs them all against
// the same sessions. The outbound cases use plain packets, which count as one segment, so this
// limit of 64 is passed but not reached.
constexpr std::size_t kMaxSegments = 64;

// Two users behind one NAT address, one on another address, one on another socket.
struct Inbounds : EngineTable {
  // The /64 prefixes do not overlap, so an inner source fits one session at most. a and b share an
  // outer address, which leaves the inner source as the only thing that tells them apart.
  Inbounds() {
    a = Make("2001:db8:1::1", 64, "198.51.100.7");
    b = Make("2001:db8:2::1", 64, "198.51.100.7");
    c = Make("2001:db8:3::1", 64, "198.51.100.8");
    d = Make("2001:db8:4::1", 64, "198.51.100.9", &other);
    table.AddPrefix(V6("2001:db8:ff00:2::").data(), 64, b);  // a route sent to b
  }
  // Members are initialised before the constructor body runs, so d can already take this address
  // there.
  Socket other{4, 0, 0};
  Session *a, *b, *c, *d;
};

TEST(ChooseInbound, TheOuterSenderAndTheInnerSourcePickTheSession) {
  Inbounds t;
  struct Case {
    std::string what;
    const char* from;
    const char* src;
    const char* dst;
    Inbound::Kind want;
    Session* s;
  } cases[] = {
      {"first behind the NAT", "198.51.100.7", "2001:db8:1::2", "2001:db8:99::1", Inbound::kTake,
       t.a},
      {"second behind the NAT", "198.51.100.7", "2001:db8:2::2", "2001:db8:99::1", Inbound::kTake,
       t.b},
      {"from a route sent to it", "198.51.100.7", "2001:db8:ff00:2::5", "2001:db8:99::1",
       Inbound::kTake, t.b},
      {"another user's source", "198.51.100.7", "2001:db8:3::2", "2001:db8:99::1",
       Inbound::kRefused, t.a},
      {"a source of no session", "198.51.100.8", "2001:db8:77::2", "2001:db8:99::1",
       Inbound::kRefused, t.c},
      {"link-local chatter", "198.51.100.8", "fe80::2", "ff02::2", Inbound::kChatter, nullptr},
      {"an unknown sender", "198.51.100.50", "2001:db8:1::2", "2001:db8:99::1",
       Inbound::kUnknownSender, nullptr},
      {"a sender on another socket", "198.51.100.9", "2001:db8:4::2", "2001:db8:99::1",
       Inbound::kUnknownSender, nullptr},
  };
  for (const Case& c : cases) {
    auto inner = Ip6(c.src, c.dst);
    auto outer = SixIn4(c.from, inner);
    Inbound got = ChooseInbound(t.table, &t.sock, outer.data(), outer.size(), V4(c.from), false);
    EXPECT_EQ(got.kind, c.want) << c.what;
    EXPECT_EQ(got.s, c.s) << c.what;
    // Offset and length are checked only for a taken packet. The inner packet starts at 20, right
    // after an IPv4 header without options.
    if (got.kind == Inbound::kTake) {
      EXPECT_EQ(got.offset, 20u) << c.what;
      EXPECT_EQ(got.length, inner.size()) << c.what;
    }
  }
}

TEST(ChooseInbound, ADownOrTruncatedSessionTakesNothing) {
  Inbounds t;
  auto outer = SixIn4("198.51.100.8", Ip6("2001:db8:3::2", "2001:db8:99::1"));
  // The bytes are complete here; only the last argument says the packet was truncated. That alone
  // must hide the session.
  EXPECT_EQ(
      ChooseInbound(t.table, &t.sock, outer.data(), outer.size(), V4("198.51.100.8"), true).kind,
      Inbound::kUnknownSender);
  // The sender still matches c, so the verdict is a refusal that names c, not an unknown sender.
  t.c->up = false;
  Inbound got =
      ChooseInbound(t.table, &t.sock, outer.data(), outer.size(), V4("198.51.100.8"), false);
  EXPECT_EQ(got.kind, Inbound::kRefused);
  EXPECT_EQ(got.s, t.c);
}

TEST(ChooseOutbound, TheDestinationAndTheMtuDecideHowAPacketLeaves) {
  EngineTable t;
  Session* s = t.Make("2001:db8:1::1", 64, "198.51.100.7");
  // The MTU counts the inner packet with its 40-byte header: 40 + 1240 = 1280 still fits, while 40
  // + 1241 = 1281 is too big.
  s->mtu = 1280;
  Session* down = t.Make("2001:db8:2::1", 64, "198.51.100.8");
  down->up = false;
  t.Make("2001:db8:3::1", 64, nullptr);  // no outer pair
  struct Case {
    std::string what;
    const char* dst;
    std::size_t payload;
    Outbound::Kind want;
  } cases[] = {
      {"to the session's prefix", "2001:db8:1::9", 100, Outbound::kSixInFour},
      {"exactly the MTU", "2001:db8:1::9", 1240, Outbound::kSixInFour},
      {"over the MTU", "2001:db8:1::9", 1241, Outbound::kTooBig},
      {"to its own address", "2001:db8:1::1", 100, Outbound::kOwnAddress},
      {"to a session that is down", "2001:db8:2::9", 100, Outbound::kNoSession},
      {"to a session without an outer pair", "2001:db8:3::9", 100, Outbound::kNoSession},
      {"to no session", "2001:db8:9::9", 100, Outbound::kNoSession},
  };
  datapath::VnetHdr plain;
  for (const Case& c : cases) {
    auto pkt = Ip6("2001:db8:99::1", c.dst, c.payload);
    Outbound got = ChooseOutbound(t.table, pkt.data(), pkt.size(), plain, kMaxSegments);
    EXPECT_EQ(got.kind, c.want) << c.what;
    if (got.kind == Outbound::kSixInFour) {
      EXPECT_EQ(got.segments, 1u) << c.what;
    }
  }
  auto v4ish = Ip6("2001:db8:99::1", "2001:db8:1::9");
  // The first byte now gives IP version 4, while the destination still belongs to a live session,
  // so only the version check can reject the packet.
  v4ish[0] = 0x45;
  EXPECT_EQ(ChooseOutbound(t.table, v4ish.data(), v4ish.size(), plain, kMaxSegments).kind,
            Outbound::kNoSession);
}

TEST(WireSize, ASegmentedPacketIsMeasuredPerSegment) {
  // A TCP packet of 20 header bytes (data offset 5) with 2800 bytes, in 1400-byte segments.
  auto pkt = Ip6("2001:db8:99::1", "2001:db8:1::9", 20 + 2800);
  // Next header 6 is TCP. The upper half of byte 12 in the TCP header is the data offset, 5 words
  // of 4 bytes, hence 20.
  pkt[6] = 6;
  pkt[40 + 12] = 0x50;
  datapath::VnetHdr gso;
  gso.gsoType = datapath::kGsoTcpV6;
  gso.gsoSize = 1400;
  EXPECT_EQ(WireSize(pkt.data(), pkt.size(), gso), 40u + 20 + 1400);
  gso.gsoSize = 4000;  // one segment: the packet itself
  // The 2800 payload bytes fit in one segment of 4000, so the answer is the real 2860 bytes and
  // not 40 + 20 + 4000.
  EXPECT_EQ(WireSize(pkt.data(), pkt.size(), gso), pkt.size());
  datapath::VnetHdr plain;
  EXPECT_EQ(WireSize(pkt.data(), pkt.size(), plain), pkt.size());
}

}  // namespace
}  // namespace v6tunnel::engine
