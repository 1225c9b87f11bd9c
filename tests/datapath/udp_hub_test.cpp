// The server's shared UDP end on loopback: demultiplexing by token, keep-alive answers,
// roaming endpoints, unknown tokens dropped and counted without an answer, and the token text.
#include "datapath/udp_hub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datapath/framed_packet.h"
#include "datapath/packet.h"
#include "datapath/udp_roam.h"

namespace v6tunnel::datapath {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A session's end that keeps what the hub hands it.
class FakeMember final : public UdpHub::Member {
 public:
  void OwnV6(std::uint8_t out[16]) override { inet_pton(AF_INET6, "2001:db8::1", out); }
  bool Offloads() override { return false; }
  void Write(const VnetHdr*, const std::uint8_t* pkt, std::size_t len) override {
    std::lock_guard<std::mutex> lock(mu);
    packets.emplace_back(pkt, pkt + len);
  }
  void Refused() override { ++refused; }
  bool PeerV6(std::uint8_t out[16]) override { return inet_pton(AF_INET6, "2001:db8::2", out); }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return packets.size();
  }
  std::mutex mu;
  std::vector<Bytes> packets;
  std::atomic<int> refused{0};
};

Bytes Token(std::uint8_t seed) {
  Bytes t(kTokenLen);
  for (std::size_t i = 0; i < kTokenLen; ++i) t[i] = static_cast<std::uint8_t>(seed + i);
  return t;
}

Bytes Framed(const Bytes& token, std::size_t payload = 16, const char* src = "2001:db8::2") {
  return FramedPacket(token.data(), payload, src);
}

template <typename Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

// A client's UDP socket on 127.0.0.<host>, talking to the hub's port.
class Client {
 public:
  Client(std::uint16_t hubPort, int host = 1) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(host));
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    hub.sin_port = hubPort;
    connect(fd_, reinterpret_cast<sockaddr*>(&hub), sizeof hub);
  }
  ~Client() { close(fd_); }
  bool Send(const Bytes& d) { return send(fd_, d.data(), d.size(), 0) == ssize_t(d.size()); }
  // Frames of equal size in one send, glued for the kernel to cut (UDP_SEGMENT).
  bool SendGlued(const Bytes& d, int segment) {
    if (setsockopt(fd_, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0) return false;
    bool ok = Send(d);
    int none = 0;
    setsockopt(fd_, SOL_UDP, UDP_SEGMENT, &none, sizeof none);
    return ok;
  }
  // The next datagram within ms, or nothing.
  Bytes Receive(int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    Bytes d(2048);
    ssize_t n = recv(fd_, d.data(), d.size(), 0);
    d.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return d;
  }
  UdpHub::Endpoint Local() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return {a.sin_addr.s_addr, a.sin_port};
  }

 private:
  int fd_ = -1;
};

class UdpHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hub_.Open(htonl(INADDR_LOOPBACK), 0), 0);
    ASSERT_NE(hub_.Port(), 0);
    ASSERT_EQ(hub_.Start(), 0);
  }
  void TearDown() override {
    hub_.Leave(&a_);
    hub_.Leave(&b_);
    hub_.Stop();
  }
  static bool SameEndpoint(const UdpHub::Member& m, const Client& c) {
    UdpHub::Endpoint e;
    UdpHub::Endpoint want = c.Local();
    return m.LatestEndpoint(&e) && e.v4 == want.v4 && e.port == want.port;
  }

  UdpHub hub_;
  FakeMember a_, b_;
};

TEST_F(UdpHubTest, KeepAliveIsAnsweredWithTheTokenToItsSender) {
  ASSERT_EQ(hub_.Join(Token(0x10).data(), &a_), 0);
  UdpHub::Endpoint none;
  EXPECT_FALSE(a_.LatestEndpoint(&none)) << "an endpoint before any datagram came";
  Client c(hub_.Port());
  ASSERT_TRUE(c.Send(Token(0x10)));
  EXPECT_EQ(c.Receive(), Token(0x10));
  EXPECT_TRUE(SameEndpoint(a_, c));
  EXPECT_TRUE(WaitFor([&] { return hub_.figures().keepAlives == 1; }));
  EXPECT_EQ(a_.Count(), 0u);
}

TEST_F(UdpHubTest, DatagramsOfNoSessionAreCountedAndNeverAnswered) {
  ASSERT_EQ(hub_.Join(Token(0x10).data(), &a_), 0);
  Client c(hub_.Port());
  Bytes wrong = Token(0x10);
  wrong[7] ^= 1;
  const Bytes cases[] = {wrong, Framed(wrong), Bytes{1, 2, 3}, Bytes{}};
  for (const Bytes& d : cases) ASSERT_TRUE(c.Send(d));
  EXPECT_TRUE(WaitFor([&] { return hub_.figures().unknownToken == 4; }));
  EXPECT_TRUE(c.Receive(300).empty()) << "a datagram of no session was answered";
  EXPECT_EQ(a_.Count(), 0u);
  UdpHub::Endpoint e;
  EXPECT_FALSE(a_.LatestEndpoint(&e)) << "a wrong token moved the session's endpoint";
}

TEST_F(UdpHubTest, EachTokenReachesOnlyItsSessionAndBadInnerPacketsAreRefused) {
  ASSERT_EQ(hub_.Join(Token(0x10).data(), &a_), 0);
  ASSERT_EQ(hub_.Join(Token(0x20).data(), &b_), 0);
  Client c(hub_.Port());
  Bytes toA = Framed(Token(0x10), 20), toB = Framed(Token(0x20), 30);
  ASSERT_TRUE(c.Send(toA));
  ASSERT_TRUE(c.Send(toB));
  ASSERT_TRUE(c.Send(toB));
  // From the session's own address, from multicast, and a length that does not match.
  Bytes bad[] = {Framed(Token(0x10), 8, "2001:db8::1"), Framed(Token(0x10), 8, "ff02::1"),
                 Framed(Token(0x10), 8)};
  bad[2].pop_back();
  for (const Bytes& d : bad) ASSERT_TRUE(c.Send(d));
  ASSERT_TRUE(WaitFor([&] { return a_.Count() == 1 && b_.Count() == 2 && a_.refused == 3; }));
  EXPECT_EQ(a_.packets[0], Bytes(toA.begin() + kTokenLen, toA.end()));
  EXPECT_EQ(b_.packets[1], Bytes(toB.begin() + kTokenLen, toB.end()));
  EXPECT_EQ(b_.refused, 0);
  EXPECT_EQ(hub_.figures().unknownToken, 0u);
}

TEST_F(UdpHubTest, GluedDatagramsAreTakenFrameByFrame) {
  ASSERT_EQ(hub_.Join(Token(0x10).data(), &a_), 0);
  Client c(hub_.Port());
  // Three frames of one size; the middle one carries a token of no session.
  Bytes one = Framed(Token(0x10), 100), stranger = Framed(Token(0x70), 100);
  Bytes glued;
  for (const Bytes* f : {&one, &stranger, &one}) glued.insert(glued.end(), f->begin(), f->end());
  if (!c.SendGlued(glued, static_cast<int>(one.size())))
    GTEST_SKIP() << "no UDP segmentation offload in this kernel";
  EXPECT_TRUE(WaitFor([&] { return a_.Count() == 2 && hub_.figures().unknownToken == 1; }));
  EXPECT_EQ(a_.packets[1], Bytes(one.begin() + kTokenLen, one.end()));
}

// What a client's IPv6 stack sends back for a challenge: token and Echo Reply.
Bytes Answered(const Bytes& challenge) {
  Bytes reply = challenge;
  if (reply.size() != kChallengeLen || !TurnIntoEchoReply(reply.data() + kTokenLen, 56)) return {};
  return reply;
}

TEST_F(UdpHubTest, AnEndpointMovesOnlyOnceItAnswersAChallenge) {
  ASSERT_EQ(hub_.Join(Token(0x10).data(), &a_), 0);
  Client first(hub_.Port()), moved(hub_.Port()), elsewhere(hub_.Port(), 2);
  ASSERT_TRUE(first.Send(Token(0x10)));
  EXPECT_EQ(first.Receive(), Token(0x10));
  ASSERT_TRUE(SameEndpoint(a_, first)) << "the first endpoint is taken at once";
  // A new port (a NAT's new mapping) with a packet: taken, but it draws only a challenge.
  ASSERT_TRUE(moved.Send(Framed(Token(0x10))));
  const Bytes challenge = moved.Receive();
  ASSERT_EQ(challenge.size(), kChallengeLen);
  EXPECT_EQ(Bytes(challenge.begin(), challenge.begin() + kTokenLen), Token(0x10));
  EXPECT_TRUE(WaitFor([&] { return a_.Count() == 1; }));
  EXPECT_TRUE(SameEndpoint(a_, first));
  // A wrong nonce, or the right one from another endpoint, proves nothing.
  Bytes wrong = Answered(challenge);
  ASSERT_FALSE(wrong.empty());
  wrong[kTokenLen + 40 + 8] ^= 1;
  ASSERT_TRUE(moved.Send(wrong));
  ASSERT_TRUE(elsewhere.Send(Answered(challenge)));
  // Nothing goes to a third party: its keep-alive is not answered (nor challenged within the
  // second), however often it asks.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(elsewhere.Send(Token(0x10)));
  EXPECT_TRUE(elsewhere.Receive(300).empty());
  EXPECT_TRUE(SameEndpoint(a_, first));
  EXPECT_EQ(hub_.figures().moves, 0u);
  // The answer from the endpoint challenged moves the session; it is not handed on.
  const std::size_t handed = a_.Count();
  ASSERT_TRUE(moved.Send(Answered(challenge)));
  EXPECT_TRUE(WaitFor([&] { return SameEndpoint(a_, moved); }));
  EXPECT_EQ(hub_.figures().moves, 1u);
  ASSERT_TRUE(moved.Send(Token(0x10)));
  EXPECT_EQ(moved.Receive(), Token(0x10));
  EXPECT_EQ(a_.Count(), handed);
  EXPECT_EQ(hub_.figures().challenges, 1u);
  // A datagram with another token from the first port moves nothing.
  ASSERT_TRUE(first.Send(Token(0x30)));
  ASSERT_TRUE(WaitFor([&] { return hub_.figures().unknownToken == 1; }));
  EXPECT_TRUE(SameEndpoint(a_, moved));
}

// A session signed in over TLS: only keep-alives keyed with its key move it.
TEST_F(UdpHubTest, AKeyedSessionMovesOnlyOnAFreshKeepAliveWithItsKey) {
  const Bytes token = Token(0x10);
  std::uint8_t key[kKeepAliveKeyLen], other[kKeepAliveKeyLen];
  for (std::size_t i = 0; i < kKeepAliveKeyLen; ++i) {
    key[i] = static_cast<std::uint8_t>(i * 13 + 5);
    other[i] = static_cast<std::uint8_t>(key[i] ^ 0x80);
  }
  auto keyed = [&](std::uint64_t counter, const std::uint8_t* k) {
    Bytes d(kKeyedKeepAliveLen);
    BuildKeyedKeepAlive(token.data(), k, counter, d.data());
    return d;
  };
  ASSERT_EQ(hub_.Join(token.data(), &a_), 0);
  EXPECT_EQ(hub_.KeyMember(Token(0x50).data(), key), -ENOENT);
  ASSERT_EQ(hub_.KeyMember(token.data(), key), 0);
  Client client(hub_.Port()), attacker(hub_.Port(), 2);

  // The client's first keyed keep-alive makes its endpoint and is answered with the token.
  ASSERT_TRUE(client.Send(keyed(1, key)));
  EXPECT_EQ(client.Receive(), token);
  ASSERT_TRUE(SameEndpoint(a_, client));
  ASSERT_TRUE(client.Send(Framed(token)));
  ASSERT_TRUE(WaitFor([&] { return a_.Count() == 1; }));

  // Someone who saw the token, with all it can send from elsewhere: nothing moves, nothing
  // is answered or delivered.
  const Bytes tries[] = {token, Framed(token), keyed(2, other), keyed(1, key)};
  for (const Bytes& d : tries) ASSERT_TRUE(attacker.Send(d));
  EXPECT_TRUE(WaitFor([&] { return hub_.figures().unproven == 4; }));
  EXPECT_TRUE(attacker.Receive(300).empty());
  EXPECT_TRUE(SameEndpoint(a_, client));
  EXPECT_EQ(a_.Count(), 1u);

  // The client itself, moved, proves the key with its next keep-alive; the downstream follows
  // once the new endpoint answers its challenge. The challenge's answer is all that counts
  // from there until then.
  Client moved(hub_.Port(), 3);
  ASSERT_TRUE(moved.Send(keyed(2, key)));
  const Bytes challenge = moved.Receive();
  ASSERT_EQ(challenge.size(), kChallengeLen);
  EXPECT_TRUE(SameEndpoint(a_, client));
  ASSERT_TRUE(moved.Send(Framed(token)));
  EXPECT_TRUE(WaitFor([&] { return hub_.figures().unproven == 5; }));
  ASSERT_TRUE(moved.Send(Answered(challenge)));
  EXPECT_TRUE(WaitFor([&] { return SameEndpoint(a_, moved); }));
  ASSERT_TRUE(moved.Send(Framed(token)));
  EXPECT_TRUE(WaitFor([&] { return a_.Count() == 2; }));
}

TEST_F(UdpHubTest, ALeftSessionsTokenIsUnknownAndItIsCalledNoMore) {
  ASSERT_EQ(hub_.Join(Token(0x10).data(), &a_), 0);
  ASSERT_EQ(hub_.Members(), 1u);
  hub_.Leave(&a_);
  EXPECT_EQ(hub_.Members(), 0u);
  Client c(hub_.Port());
  ASSERT_TRUE(c.Send(Framed(Token(0x10))));
  ASSERT_TRUE(c.Send(Token(0x10)));
  EXPECT_TRUE(WaitFor([&] { return hub_.figures().unknownToken == 2; }));
  EXPECT_TRUE(c.Receive(300).empty());
  EXPECT_EQ(a_.Count(), 0u);
  // It may join again, under a new token.
  EXPECT_EQ(hub_.Join(Token(0x40).data(), &a_), 0);
}

TEST_F(UdpHubTest, JoinRefusesWhatWouldMixSessionsUp) {
  ASSERT_EQ(hub_.Join(Token(0x10).data(), &a_), 0);
  const Bytes zero(kTokenLen, 0);
  struct Case {
    const char* what;
    Bytes token;
    UdpHub::Member* member;
    int result;
  } cases[] = {
      {"a token in use", Token(0x10), &b_, -EEXIST},
      {"the all-zero token", zero, &b_, -EINVAL},
      {"a member joined already", Token(0x50), &a_, -EINVAL},
      {"no member", Token(0x50), nullptr, -EINVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(hub_.Join(c.token.data(), c.member), c.result) << c.what;
  EXPECT_EQ(hub_.Members(), 1u);
}

TEST(KeyedKeepAlive, OnlyTheKeyTheTokenAndTheCounterAsSentVerify) {
  std::uint8_t token[kTokenLen] = {1, 2, 3, 4, 5, 6, 7, 8}, key[kKeepAliveKeyLen] = {9};
  std::uint8_t d[kKeyedKeepAliveLen];
  BuildKeyedKeepAlive(token, key, 0x0102030405060708ull, d);
  EXPECT_EQ(Bytes(d, d + kTokenLen), Bytes(token, token + kTokenLen));
  std::uint64_t counter = 0;
  ASSERT_TRUE(CheckKeyedKeepAlive(d, sizeof d, key, &counter));
  EXPECT_EQ(counter, 0x0102030405060708ull);
  for (std::size_t i = 0; i < sizeof d; ++i) {
    Bytes flipped(d, d + sizeof d);
    flipped[i] ^= 0x01;
    EXPECT_FALSE(CheckKeyedKeepAlive(flipped.data(), flipped.size(), key, &counter)) << i;
  }
  std::uint8_t otherKey[kKeepAliveKeyLen] = {10};
  EXPECT_FALSE(CheckKeyedKeepAlive(d, sizeof d, otherKey, &counter));
  EXPECT_FALSE(CheckKeyedKeepAlive(d, sizeof d - 1, key, &counter));
}

TEST(UdpHubToken, TokensAreFreshAndWrittenAsSixteenHexDigits) {
  std::set<Bytes> seen;
  for (int i = 0; i < 100; ++i) {
    Bytes t(kTokenLen);
    ASSERT_TRUE(UdpHub::NewToken(t.data()));
    EXPECT_NE(t, Bytes(kTokenLen, 0));
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
  const std::uint8_t token[kTokenLen] = {0x00, 0x1f, 0xa0, 0xff, 0x12, 0x34, 0xab, 0xcd};
  char text[2 * kTokenLen + 1];
  UdpHub::TokenText(token, text);
  EXPECT_STREQ(text, "001fa0ff1234abcd");
}

TEST(UdpHubLife, StartWithoutASocketFailsAndStopIsSafeTwice) {
  UdpHub hub;
  EXPECT_EQ(hub.Start(), -EBADF);
  EXPECT_EQ(hub.Open(htonl(INADDR_LOOPBACK), 0), 0);
  EXPECT_EQ(hub.Open(htonl(INADDR_LOOPBACK), 0), -EBUSY);
  EXPECT_EQ(hub.Start(), 0);
  hub.Stop();
  EXPECT_FALSE(hub.IsOpen());
  hub.Stop();
}

}  // namespace
}  // namespace v6tunnel::datapath
