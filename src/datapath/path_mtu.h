// What becomes of a packet too big for the outer path (RFC 4213 §3.2): a Packet Too Big that
// announces the inner MTU that fits, never below 1280; below that the outer packet leaves
// without DF and may be fragmented. Packet Too Big messages are rate-limited per sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "datapath/packet.h"
#include "platform/packet_io.h"

namespace v6tunnel::datapath {

// An inner packet of `inner` bytes (one segment on the wire) over a path MTU of pathMtu with
// `overhead` outer bytes: kFits with DF; kFragment: sent without DF (the path cannot carry the
// IPv6 minimum inside); kTooBig: answered with a Packet Too Big for *innerMtu. An unknown path
// MTU (0 or less) fits.
enum class PathFit { kFits, kFragment, kTooBig };
PathFit FitPath(std::size_t inner, int pathMtu, std::size_t overhead, std::uint32_t* innerMtu);

// Token buckets for Packet Too Big messages, with the kernel's defaults for its ICMP errors: per
// flow (an inner sender and destination) one message a second with bursts of six (icmp
// ratelimit 1000 ms, six times that in credit), and for all flows together 1000 a second with
// bursts of 50 (icmp_msgs_per_sec, icmp_msgs_burst). Keyed by the flow, not the sender alone,
// so that one host behind the server that talks to many clients learns each path at once. Flows
// share one of a fixed number of buckets, the newest taking it over. Thread-safe.
class TooBigLimit {
 public:
  static constexpr std::uint64_t kFlowIntervalNs = 1'000'000'000;
  static constexpr std::uint64_t kFlowBurst = 6;
  static constexpr std::uint64_t kGlobalIntervalNs = 1'000'000;
  static constexpr std::uint64_t kGlobalBurst = 50;

  // True when a message about the inner packet whose IPv6 header is ip6 may go to its sender now
  // (nowNs: a monotonic clock; 0: the steady clock's).
  bool Allow(const std::uint8_t* ip6, std::uint64_t nowNs = 0);

 private:
  struct Bucket {
    std::uint8_t flow[32] = {};  // source and destination
    std::uint64_t at = 0, credit = 0;
    bool used = false;
  };
  static constexpr std::size_t kBuckets = 1024;
  std::mutex mu_;
  Bucket flows_[kBuckets];
  Bucket all_;
};

// A datagram that sock refused as too big (EMSGSIZE, or EINVAL for a segmented UDP send) on a
// path MTU of pathMtu: one inner packet for 6in4, token frames for UDP. kSent: the path cannot
// carry the IPv6 minimum, and its packets went again without DF, frame by frame; kAnswer: reply
// holds the Packet Too Big from `from` (*replyLen bytes, reply at least kIp6MinMtu) for its first
// inner packet; kDrop: none may be sent, the limit holds it back, or the send failed.
enum class Refit { kSent, kAnswer, kDrop };
Refit RefitTooBig(int sock, const platform::Datagram& d, bool udp, int pathMtu,
                  const std::uint8_t from[16], TooBigLimit& limit, std::uint8_t* reply,
                  std::size_t* replyLen);

}  // namespace v6tunnel::datapath
