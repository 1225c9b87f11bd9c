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

// One token per interval, up to burst of them in credit.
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

std::size_t FlowIndex(const std::uint8_t* flow, std::size_t buckets) {
  std::uint64_t h = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t w;
    std::memcpy(&w, flow + 8 * i, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  }
  // Every input bit reaches the low bits.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h % buckets);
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

bool TooBigLimit::Allow(const std::uint8_t* ip6, std::uint64_t nowNs) {
  const std::uint64_t now = nowNs ? nowNs : SteadyNs();
  const std::uint8_t* flow = ip6 + 8;  // source, then destination
  std::lock_guard<std::mutex> lock(mu_);
  Bucket& b = flows_[FlowIndex(flow, kBuckets)];
  if (!b.used || std::memcmp(b.flow, flow, sizeof b.flow) != 0) {
    b = Bucket{};
    std::memcpy(b.flow, flow, sizeof b.flow);
    b.used = true;
    b.at = now;
    b.credit = kFlowIntervalNs * kFlowBurst;
  }
  if (!all_.used) {
    all_.used = true;
    all_.at = now;
    all_.credit = kGlobalIntervalNs * kGlobalBurst;
  }
  // Both must have a token; the flow's is spent only when the whole allows it.
  std::uint64_t flowAt = b.at, flowCredit = b.credit;
  bool allowed = Take(flowAt, flowCredit, now, kFlowIntervalNs, kFlowBurst) &&
                 Take(all_.at, all_.credit, now, kGlobalIntervalNs, kGlobalBurst);
  if (allowed) {
    b.at = flowAt;
    b.credit = flowCredit;
  }
  return allowed;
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
      *replyLen = BuildPacketTooBig(inner, step - head, innerMtu, from, reply);
      if (*replyLen && limit.Allow(inner)) return Refit::kAnswer;
      *replyLen = 0;
      return Refit::kDrop;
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
