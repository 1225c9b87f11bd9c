/*
 * Decides when a session's endpoint may change, and builds and recognises the packets that prove a
 * new one. OnFrame asks for a challenge, the caller sends it and reports it through Challenged,
 * and OnProof moves the endpoint when the nonce returns in time.
 */
#include "datapath/udp_roam.h"

#include <cstring>

#include "datapath/packet.h"

namespace v6tunnel::datapath {
namespace {

constexpr std::uint8_t kIcmp6 = 58;
constexpr std::uint8_t kEchoId[2] = {0x76, 0x36};  // "v6": the challenges' identifier

}  // namespace

void BuildChallenge(const std::uint8_t token[kTokenLen], const std::uint8_t from[16],
                    const std::uint8_t to[16], std::uint64_t nonce, std::uint8_t* out) {
  // The checksum field must be zero while the sum below is taken.
  std::memset(out, 0, kChallengeLen);
  std::memcpy(out, token, kTokenLen);
  std::uint8_t* ip6 = out + kTokenLen;
  ip6[0] = 0x60;
  ip6[5] = 16;  // payload: the Echo header and the nonce
  ip6[6] = kIcmp6;
  ip6[7] = 64;
  std::memcpy(ip6 + 8, from, 16);
  std::memcpy(ip6 + 24, to, 16);
  std::uint8_t* icmp = ip6 + kIp6Header;
  icmp[0] = 128;
  std::memcpy(icmp + 4, kEchoId, 2);
  std::memcpy(icmp + 8, &nonce, 8);
  const std::uint16_t sum =
      static_cast<std::uint16_t>(~FoldSum(SumWords(icmp, 16, Ip6PseudoSum(ip6, 16, kIcmp6))));
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
}

bool ChallengeAnswer(const std::uint8_t* pkt, std::size_t len, const std::uint8_t ownV6[16],
                     std::uint64_t* nonce) {
  // Exactly 56 bytes, so the fixed offsets read below stay inside the packet.
  if (len != kIp6Header + 16 || pkt[6] != kIcmp6 || std::memcmp(pkt + 24, ownV6, 16) != 0)
    return false;
  const std::uint8_t* icmp = pkt + kIp6Header;
  if (icmp[0] != 129 || icmp[1] != 0 || std::memcmp(icmp + 4, kEchoId, 2) != 0) return false;
  std::memcpy(nonce, icmp + 8, 8);
  return true;
}

RoamGuard::Verdict RoamGuard::OnFrame(std::uint64_t from, bool keepAlive, TimePoint now) {
  Verdict v;
  if (current_ == 0) {
    current_ = from;
    // Falls through to the next test, so a first frame that is a keep-alive is answered too.
    v.moved = true;
  }
  if (from == current_) {
    v.answer = keepAlive;
    return v;
  }
  // After a challenge at 10.0 s, a frame at 10.4 s draws none and one at 11.0 s does.
  v.challenge = !everChallenged_ || now - challengedAt_ >= kChallengeGap;
  return v;
}

void RoamGuard::Challenged(std::uint64_t to, std::uint64_t nonce, TimePoint now) {
  // One challenge is pending at a time; a newer one makes the earlier nonce worthless.
  pending_ = to;
  nonce_ = nonce;
  challengedAt_ = now;
  everChallenged_ = true;
}

bool RoamGuard::OnProof(std::uint64_t from, std::uint64_t nonce, TimePoint now) {
  if (!Awaits(from) || nonce != nonce_ || now - challengedAt_ > kProofTime) return false;
  current_ = from;
  // Clearing both makes the nonce good for one move only.
  pending_ = nonce_ = 0;
  return true;
}

}  // namespace v6tunnel::datapath
