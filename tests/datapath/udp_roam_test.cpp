// The move rule of a UDP session's endpoint, as a pure state machine: the first endpoint at
// once, another only after it answered a fresh challenge, at most one challenge a second.
#include "datapath/udp_roam.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "datapath/packet.h"

namespace v6tunnel::datapath {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RoamGuard, MovesOnlyOnAFreshAnswerFromTheEndpointChallenged) {
  RoamGuard g;
  const auto t0 = Clock::now();
  constexpr std::uint64_t kA = 1, kB = 2, kC = 3;
  struct Step {
    const char* what;
    std::chrono::milliseconds at;
    char event;  // 'k' keep-alive, 'p' packet, 'c' challenge sent, 'a' answer
    std::uint64_t from;
    std::uint64_t nonce;            // for 'c' and 'a'
    bool moved, answer, challenge;  // for 'k', 'p' and 'a' (moved only)
    std::uint64_t current;
  } steps[] = {
      {"the first endpoint is taken", 0ms, 'k', kA, 0, true, true, false, kA},
      {"a packet from it", 10ms, 'p', kA, 0, false, false, false, kA},
      {"another endpoint draws a challenge", 20ms, 'p', kB, 0, false, false, true, kA},
      {"", 20ms, 'c', kB, 77, false, false, false, kA},
      {"its keep-alive is not answered, nor challenged again", 30ms, 'k', kB, 0, false, false,
       false, kA},
      {"a third endpoint within the second: nothing", 40ms, 'k', kC, 0, false, false, false, kA},
      {"the answer from the third proves nothing", 50ms, 'a', kC, 77, false, false, false, kA},
      {"a wrong nonce proves nothing", 60ms, 'a', kB, 78, false, false, false, kA},
      {"the current one is still answered", 70ms, 'k', kA, 0, false, true, false, kA},
      {"the answer moves", 80ms, 'a', kB, 77, true, false, false, kB},
      {"a second answer proves nothing more", 90ms, 'a', kB, 77, false, false, false, kB},
      {"after a second, the old endpoint is challenged", 1090ms, 'p', kA, 0, false, false, true,
       kB},
      {"", 1090ms, 'c', kA, 99, false, false, false, kB},
      {"a late answer is too old", 6200ms, 'a', kA, 99, false, false, false, kB},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const auto now = t0 + s.at;
    if (s.event == 'c') {
      g.Challenged(s.from, s.nonce, now);
    } else if (s.event == 'a') {
      EXPECT_EQ(g.OnProof(s.from, s.nonce, now), s.moved);
    } else {
      const RoamGuard::Verdict v = g.OnFrame(s.from, s.event == 'k', now);
      EXPECT_EQ(v.moved, s.moved);
      EXPECT_EQ(v.answer, s.answer);
      EXPECT_EQ(v.challenge, s.challenge);
    }
    EXPECT_EQ(g.Current(), s.current);
  }
}

TEST(RoamGuard, TheChallengeIsAnEchoRequestWhoseReplyCarriesTheNonce) {
  std::uint8_t token[kTokenLen] = {1, 2, 3, 4, 5, 6, 7, 8}, own[16], peer[16];
  inet_pton(AF_INET6, "fd00:6:7::1", own);
  inet_pton(AF_INET6, "fd00:6:7::2", peer);
  std::uint8_t frame[kChallengeLen];
  BuildChallenge(token, own, peer, 0x1122334455667788ull, frame);
  EXPECT_EQ(std::memcmp(frame, token, kTokenLen), 0);
  std::uint8_t* ip6 = frame + kTokenLen;
  ASSERT_TRUE(WellFormedIp6(ip6, kChallengeLen - kTokenLen));
  // The checksum verifies: the sum over pseudo-header and message folds to all ones.
  EXPECT_EQ(FoldSum(SumWords(ip6 + 40, 16, Ip6PseudoSum(ip6, 16, 58))), 0xffff);
  std::uint64_t nonce = 0;
  EXPECT_FALSE(ChallengeAnswer(ip6, 56, own, &nonce)) << "a request is no answer";
  ASSERT_TRUE(TurnIntoEchoReply(ip6, 56));  // what the client's stack sends back
  ASSERT_TRUE(ChallengeAnswer(ip6, 56, own, &nonce));
  EXPECT_EQ(nonce, 0x1122334455667788ull);
  ip6[40 + 4] ^= 1;  // another identifier: someone else's ping
  EXPECT_FALSE(ChallengeAnswer(ip6, 56, own, &nonce));
}

}  // namespace
}  // namespace v6tunnel::datapath
