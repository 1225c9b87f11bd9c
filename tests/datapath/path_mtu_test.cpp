// Packets too big for the outer path: the choice between DF, fragments and Packet Too Big, the
// rate limit of the answers, and a refused datagram sent again frame by frame on loopback.
#include "datapath/path_mtu.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "datapath/udp_frame.h"

namespace v6tunnel::datapath {
namespace {

// `len` is the whole packet with its header, so it must be at least kIp6Header or the subtraction
// wraps. A length of 1476 puts 1436 in the header.
std::vector<std::uint8_t> Ip6(const char* src, std::size_t len, std::uint8_t next = 17) {
  std::vector<std::uint8_t> p(len, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>((len - kIp6Header) >> 8);
  p[5] = static_cast<std::uint8_t>(len - kIp6Header);
  p[6] = next;
  p[7] = 64;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, "fd00:99::1", &p[24]);
  return p;
}

// The MTU field follows 40 bytes of IPv6 header and 4 of ICMPv6 type, code and checksum.
std::uint32_t Mtu(const std::uint8_t* ptb) {
  return static_cast<std::uint32_t>(ptb[44] << 24 | ptb[45] << 16 | ptb[46] << 8 | ptb[47]);
}

// The room for an inner packet is the path MTU less the overhead: 1492 - 20 = 1472 for 6in4, 1492
// - 36 = 1456 for UDP. A packet beyond the room is refused with that room announced, but never
// with less than 1280, the IPv6 minimum. Packets of up to 1280 bytes can't be refused that way, so
// once the room is 1280 or less they go out without DF.
TEST(FitPath, DfAboveTheMinimumFragmentsBelowAndNeverAnnouncesLess) {
  struct Case {
    std::size_t inner;
    int pathMtu;
    std::size_t overhead;
    PathFit fit;
    std::uint32_t announced;
  } cases[] = {
      {1476, 0, 20, PathFit::kFits, 0},               // path MTU unknown
      {1480, 1500, 20, PathFit::kFits, 0},            // exactly full
      {1472, 1492, 20, PathFit::kFits, 0},            // PPPoE, 6in4
      {1476, 1492, 20, PathFit::kTooBig, 1472},       //
      {1456, 1492, kUdpOverhead, PathFit::kFits, 0},  // PPPoE, UDP
      {1460, 1492, kUdpOverhead, PathFit::kTooBig, 1456},
      {1280, 1300, 20, PathFit::kFragment, 0},  // room for exactly 1280: no DF
      {1281, 1300, 20, PathFit::kTooBig, 1280},
      {1200, 1300, kUdpOverhead, PathFit::kFragment, 0},  // room 1264 < 1280
      {1280, 1300, kUdpOverhead, PathFit::kFragment, 0},
      {1460, 1300, kUdpOverhead, PathFit::kTooBig, 1280},
      {1200, 552, 20, PathFit::kFragment, 0},  // a forged or tiny path MTU
      {1476, 552, kUdpOverhead, PathFit::kTooBig, 1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inner << " over " << c.pathMtu << "-" << c.overhead);
    // Starts at 0 so that rows which fit or fragment also show that no MTU is announced.
    std::uint32_t announced = 0;
    EXPECT_EQ(FitPath(c.inner, c.pathMtu, c.overhead, &announced), c.fit);
    EXPECT_EQ(announced, c.announced);
  }
}

TEST(TooBigLimit, PerFlowBurstOfSixThenOneASecond) {
  TooBigLimit limit;
  const std::vector<std::uint8_t> a = Ip6("fd00:77::2", 1400), other = Ip6("fd00:77::6", 1400);
  std::vector<std::uint8_t> sameSenderElsewhere = a;
  // Byte 39 is the last of the destination address, so the sender stays the same.
  sameSenderElsewhere[39] ^= 1;
  const std::uint64_t t0 = 1'000'000'000'000;
  int allowed = 0;
  // Times are in nanoseconds. Only a dozen calls are made at t0, far from the common limit of 50,
  // so the refusals here come from the flow's own bucket.
  for (int i = 0; i < 10; ++i) allowed += limit.Allow(a.data(), t0);
  EXPECT_EQ(allowed, 6);
  EXPECT_TRUE(limit.Allow(other.data(), t0)) << "another sender has a bucket of its own";
  EXPECT_TRUE(limit.Allow(sameSenderElsewhere.data(), t0)) << "and so has another destination";
  EXPECT_FALSE(limit.Allow(a.data(), t0 + 999'000'000));
  EXPECT_TRUE(limit.Allow(a.data(), t0 + 1'000'000'000));
  EXPECT_FALSE(limit.Allow(a.data(), t0 + 1'000'000'000));
  // A long pause refills no more than the burst.
  allowed = 0;
  // Sixty seconds would earn 60 answers at one a second, but the bucket holds 6.
  for (int i = 0; i < 10; ++i) allowed += limit.Allow(a.data(), t0 + 60'000'000'000);
  EXPECT_EQ(allowed, 6);
}

TEST(TooBigLimit, AllFlowsTogetherFiftyAtOnceThenOneAMillisecond) {
  TooBigLimit limit;
  const std::uint64_t t0 = 5'000'000'000'000;
  std::vector<std::uint8_t> pkt = Ip6("fd00:77::2", 1400);
  int allowed = 0;
  for (int i = 0; i < 200; ++i) {
    // Each packet gets a destination of its own and so a fresh flow bucket, which leaves the
    // common limit to decide.
    pkt[38] = static_cast<std::uint8_t>(i >> 8);
    pkt[39] = static_cast<std::uint8_t>(i);
    allowed += limit.Allow(pkt.data(), t0);
  }
  EXPECT_EQ(allowed, 50);
  // Makes a destination not used before, so the refusal half a millisecond later can't come from a
  // spent flow bucket. That refusal must not cost the credit that falls due at one millisecond.
  pkt[37] = 1;
  EXPECT_FALSE(limit.Allow(pkt.data(), t0 + 500'000));
  EXPECT_TRUE(limit.Allow(pkt.data(), t0 + 1'000'000));
}

TEST(RefitTooBig, AnswersTheFirstInnerPacketWithWhatFitsAndRespectsTheLimit) {
  const std::uint8_t from[16] = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  TooBigLimit limit;
  std::uint8_t reply[kIp6MinMtu];
  std::size_t n = 0;
  // 6in4: the datagram is the inner packet.
  std::vector<std::uint8_t> pkt = Ip6("fd00:77::2", 1476);
  platform::Datagram d;
  d.data = pkt.data();
  d.len = pkt.size();
  // No socket is needed (-1), since an answer is only written to `reply` and a drop sends nothing.
  // The 1476 bytes exceed the room of 1492 - 20 = 1472.
  ASSERT_EQ(RefitTooBig(-1, d, false, 1492, from, limit, reply, &n), Refit::kAnswer);
  ASSERT_GT(n, kIp6Header + 8);
  EXPECT_EQ(reply[kIp6Header], 2) << "Packet Too Big";
  EXPECT_EQ(Mtu(reply), 1472u);
  EXPECT_EQ(std::memcmp(reply + 8, from, 16), 0);
  EXPECT_EQ(std::memcmp(reply + 24, pkt.data() + 8, 16), 0) << "to the inner sender";
  // UDP: token frames of 1468 bytes glued in one send; the first frame's packet is answered.
  const std::uint8_t token[kTokenLen] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> glued;
  for (int i = 0; i < 3; ++i) {
    glued.insert(glued.end(), token, token + kTokenLen);
    std::vector<std::uint8_t> frame = Ip6("fd00:77::6", 1460);
    glued.insert(glued.end(), frame.begin(), frame.end());
  }
  d.data = glued.data();
  d.len = glued.size();
  // The frame size, token included, is what lets the first packet be found within the 4404 glued
  // bytes.
  d.segment = kTokenLen + 1460;
  ASSERT_EQ(RefitTooBig(-1, d, true, 1492, from, limit, reply, &n), Refit::kAnswer);
  EXPECT_EQ(Mtu(reply), 1456u);
  EXPECT_EQ(std::memcmp(reply + 24, glued.data() + kTokenLen + 8, 16), 0);
  // No error about an error; a path it fits is not this refusal's cause; the limit holds.
  std::vector<std::uint8_t> icmpError = Ip6("fd00:77::2", 1476, 58);
  icmpError[kIp6Header] = 1;
  // A fresh datagram clears the segment size left from the glued case.
  d = platform::Datagram{};
  d.data = icmpError.data();
  d.len = icmpError.size();
  EXPECT_EQ(RefitTooBig(-1, d, false, 1492, from, limit, reply, &n), Refit::kDrop);
  // The length needs no change, as both packets have 1476 bytes.
  d.data = pkt.data();
  // A 1500-byte path has room for 1480, so the packet fits and there is nothing to announce.
  EXPECT_EQ(RefitTooBig(-1, d, false, 1500, from, limit, reply, &n), Refit::kDrop);
  int answered = 0;
  for (int i = 0; i < 10; ++i)
    answered += RefitTooBig(-1, d, false, 1492, from, limit, reply, &n) == Refit::kAnswer;
  // The first call of this test spent one of the six. The glued frames came from another sender,
  // and neither drop above may have spent any.
  EXPECT_EQ(answered, 5) << "six a burst for one flow, one spent above";
}

// Below the IPv6 minimum the frames of a glued datagram leave one by one without DF, and the
// socket keeps DF for everything else.
TEST(RefitTooBig, BelowTheMinimumSendsEachFrameWithoutDf) {
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for the sender.
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len), 0);
  int tx = platform::UdpOpen(at.sin_addr.s_addr, 0, at.sin_addr.s_addr, at.sin_port);
  ASSERT_GE(tx, 0);
  const std::uint8_t token[kTokenLen] = {9, 9, 9, 9, 9, 9, 9, 9};
  std::vector<std::uint8_t> glued;
  for (int i = 0; i < 3; ++i) {
    glued.insert(glued.end(), token, token + kTokenLen);
    // Only the last frame may be shorter than the segment size.
    std::vector<std::uint8_t> frame = Ip6("fd00:77::2", i < 2 ? 1200 : 700);
    glued.insert(glued.end(), frame.begin(), frame.end());
  }
  platform::Datagram d;
  d.data = glued.data();
  d.len = glued.size();
  d.segment = kTokenLen + 1200;
  TooBigLimit limit;
  std::uint8_t reply[kIp6MinMtu];
  std::size_t n = 0;
  const std::uint8_t from[16] = {0xfd};
  // A path MTU of 552 is far below the IPv6 minimum, and all frames are within 1280 bytes, so they
  // are sent instead of answered.
  EXPECT_EQ(RefitTooBig(tx, d, true, 552, from, limit, reply, &n), Refit::kSent);
  EXPECT_EQ(n, 0u);
  std::vector<ssize_t> got;
  std::uint8_t buf[2048];
  // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop instead of blocking.
  for (ssize_t r; (r = recv(rx, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.push_back(r);
  EXPECT_EQ(got, (std::vector<ssize_t>{1208, 1208, 708}));
  int mode = -1;
  // getsockname used this variable for an address size, so it is set again for the option.
  len = sizeof mode;
  ASSERT_EQ(getsockopt(tx, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &len), 0);
  // IP_PMTUDISC_DO sets DF on what the socket sends, and later datagrams depend on it still being
  // in force.
  EXPECT_EQ(mode, IP_PMTUDISC_DO);
  close(tx);
  close(rx);
}

}  // namespace
}  // namespace v6tunnel::datapath
