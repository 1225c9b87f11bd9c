#include "datapath/path_mtu.h"

#include <chrono>
#include <cstring>

#include "datapath/udp_frame.h"

namespace v6tunnel::datapath {
namespace {

std::uint64_t SteadyNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// One token per interval, up to burst of them; a new bucket starts full.
bool Take(std::uint64_t& at, std::uint64_t& credit, std::uint64_t now, std::uint64_t interval,
          std::uint64_t burst) {
  const std::uint64_t full = interval * burst;
  const std::uint64_t gained = now > at ? now - at : 0;
  credit = gained >= full || credit + gained >= full ? full : credit + gained;
  at = now;
  if (credit < interval) return false;
  credit -= interval;
  return true;
}

std::size_t PeerIndex(const std::uint8_t* peer, std::size_t buckets) {
  std::uint64_t a, b;
  std::memcpy(&a, peer, 8);
  std::memcpy(&b, peer + 8, 8);
  std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(h >> 32) % buckets;
}

}  // namespace

// RFC 4213 §3.2: with room for no more than 1280 inside, packets up to 1280 leave without DF and
// larger ones learn 1280; otherwise larger packets learn the room there is.
PathFit FitPath(std::size_t inner, int pathMtu, std::size_t overhead, std::uint32_t* innerMtu) {
  if (pathMtu <= 0) return PathFit::kFits;
  const long room = static_cast<long>(pathMtu) - static_cast<long>(overhead);
  if (room <= static_cast<long>(kIp6MinMtu)) {
    if (inner <= kIp6MinMtu) return PathFit::kFragment;
    *innerMtu = kIp6MinMtu;
    return PathFit::kTooBig;
  }
  if (inner <= static_cast<std::size_t>(room)) return PathFit::kFits;
  *innerMtu = static_cast<std::uint32_t>(room);
  return PathFit::kTooBig;
}

bool TooBigLimit::Allow(const std::uint8_t to[16], std::uint64_t nowNs) {
  const std::uint64_t now = nowNs ? nowNs : SteadyNs();
  std::lock_guard<std::mutex> lock(mu_);
  Bucket& b = peers_[PeerIndex(to, kBuckets)];
  if (!b.used || std::memcmp(b.peer, to, 16) != 0) {
    b = Bucket{};
    std::memcpy(b.peer, to, 16);
    b.used = true;
    b.at = now;
    b.credit = kPeerIntervalNs * kPeerBurst;
  }
  if (!all_.used) {
    all_.used = true;
    all_.at = now;
    all_.credit = kGlobalIntervalNs * kGlobalBurst;
  }
  // Both must have a token; the peer's is spent only when the whole allows it.
  std::uint64_t peerAt = b.at, peerCredit = b.credit;
  if (!Take(peerAt, peerCredit, now, kPeerIntervalNs, kPeerBurst)) {
    b.at = peerAt;
    b.credit = peerCredit;
    return false;
  }
  if (!Take(all_.at, all_.credit, now, kGlobalIntervalNs, kGlobalBurst)) return false;
  b.at = peerAt;
  b.credit = peerCredit;
  return true;
}

Refit RefitTooBig(int sock, const platform::Datagram& d, bool udp, int pathMtu,
                  const std::uint8_t from[16], TooBigLimit& limit, std::uint8_t* reply,
                  std::size_t* replyLen) {
  *replyLen = 0;
  const std::size_t step = udp && d.segment && d.segment < d.len ? d.segment : d.len;
  const std::size_t head = udp ? kTokenLen : 0;
  if (pathMtu <= 0 || step <= head || d.len < kIp6Header + head) return Refit::kDrop;
  const std::uint8_t* inner = d.data + head;
  std::uint32_t innerMtu = 0;
  switch (FitPath(step - head, pathMtu, udp ? kUdpOverhead : kIp4HeaderMin, &innerMtu)) {
    case PathFit::kFits:
      return Refit::kDrop;  // refused for another reason than this path's MTU
    case PathFit::kTooBig:
      if (!limit.Allow(inner + 8)) return Refit::kDrop;
      *replyLen = BuildPacketTooBig(inner, step - head, innerMtu, from, reply);
      return *replyLen ? Refit::kAnswer : Refit::kDrop;
    case PathFit::kFragment:
      break;
  }
  // One datagram per frame: a segmented send is refused past the path MTU even without DF.
  platform::Datagram frames[platform::kMaxBatch];
  std::size_t off = 0;
  while (off < d.len) {
    std::size_t n = 0;
    for (; n < platform::kMaxBatch && off < d.len; ++n, off += step) {
      frames[n] = d;
      frames[n].data = d.data + off;
      frames[n].len = d.len - off < step ? d.len - off : step;
      frames[n].segment = 0;
    }
    if (platform::SendWithoutDf(sock, frames, n) != static_cast<int>(n)) return Refit::kDrop;
  }
  return Refit::kSent;
}

}  // namespace v6tunnel::datapath
