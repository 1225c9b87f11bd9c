// Where a UDP session's downstream goes, and when it may move (return routability). The first
// endpoint is taken at once. Frames from another endpoint are still taken, but only draw a
// challenge there (a fresh nonce, at most one per kChallengeGap); the downstream moves only
// when that nonce comes back from it within kProofTime. Keep-alives are answered at the
// current endpoint only, so nothing but the challenge goes to one not proven. Endpoints are
// packed as v4 << 16 | port; pure, for the hub's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "datapath/udp_frame.h"

namespace v6tunnel::datapath {

class RoamGuard {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kChallengeGap{1};
  static constexpr std::chrono::seconds kProofTime{5};

  struct Verdict {
    bool moved = false;      // the downstream goes to the frame's endpoint from now on
    bool answer = false;     // a keep-alive to answer (at the current endpoint)
    bool challenge = false;  // send a challenge to the frame's endpoint (then Challenged)
  };

  // A frame with the session's token from `from`.
  Verdict OnFrame(std::uint64_t from, bool keepAlive, TimePoint now);
  // The challenge OnFrame asked for went to `to` with `nonce`.
  void Challenged(std::uint64_t to, std::uint64_t nonce, TimePoint now);
  // Whether a frame from `from` may carry the answer to a challenge.
  bool Awaits(std::uint64_t from) const { return pending_ != 0 && from == pending_; }
  // The answer to a challenge, carrying `nonce`, came from `from`: true when it proves that
  // endpoint, which is then the current one.
  bool OnProof(std::uint64_t from, std::uint64_t nonce, TimePoint now);
  std::uint64_t Current() const { return current_; }
  void Reset() { *this = RoamGuard(); }

 private:
  std::uint64_t current_ = 0;
  std::uint64_t pending_ = 0, nonce_ = 0;  // the endpoint challenged and its nonce
  TimePoint challengedAt_{};
  bool everChallenged_ = false;
};

// The challenge: the token, then an ICMPv6 Echo Request (RFC 4443 §4.1) from the session's
// server end `from` to its client end `to` carrying the nonce, which every client's IPv6 stack
// answers through its tunnel, old clients included. Writes kChallengeLen bytes to out.
constexpr std::size_t kChallengeLen = kTokenLen + 40 + 8 + 8;
void BuildChallenge(const std::uint8_t token[kTokenLen], const std::uint8_t from[16],
                    const std::uint8_t to[16], std::uint64_t nonce, std::uint8_t* out);
// True when the inner packet pkt (len bytes, to ownV6) is the Echo Reply to a challenge; its
// nonce in *nonce.
bool ChallengeAnswer(const std::uint8_t* pkt, std::size_t len, const std::uint8_t ownV6[16],
                     std::uint64_t* nonce);

}  // namespace v6tunnel::datapath
