#include "datapath/sixin4_path.h"

#include <cerrno>

#include "datapath/packet.h"

namespace v6tunnel::datapath {

// Split segments go straight into the batch's slots, one datagram each.
class SixIn4Path::Sink final : public PacketSink {
 public:
  explicit Sink(Batch& out) : out_(out) {}
  std::uint8_t* Slot(std::size_t) override { return out_.Slot(out_.count); }
  void Done(std::size_t len) override {
    platform::Datagram& d = out_.d[out_.count++];
    d.len = len;
    d.segment = 0;
  }

 private:
  Batch& out_;
};

int SixIn4Path::Start(const platform::TunDevice& tun, std::uint32_t localV4,
                      std::uint32_t remoteV4) {
  Stop();
  if (tun.fd < 0 || remoteV4 == 0) return -EINVAL;
  int raw = platform::Raw41Open(localV4, remoteV4);
  if (raw < 0) return raw;
  remoteV4_ = remoteV4;
  return StartPath(tun, raw);
}

bool SixIn4Path::Queue(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, Batch& out) {
  std::size_t count = SegmentCount(pkt, len, hdr);
  if (count == 0 || count > kBatch) return false;
  if (count > out.Free()) Send(out);
  Sink sink(out);
  return SplitForSend(pkt, len, hdr, sink);
}

void SixIn4Path::Unwrap(const platform::Datagram& d, const std::uint8_t own[16]) {
  std::size_t off = 0, len = 0;
  if (Decapsulate(d.data, d.len, remoteV4_, own, &off, &len) != Decap::kOk) {
    ++counters_.dropped;
    return;
  }
  Inner(d.data + off, len);
}

void SixIn4Path::TooBig(const platform::Datagram& d) {
  int innerMtu = platform::PathMtu(sock_) - static_cast<int>(kIp4HeaderMin);
  if (innerMtu < static_cast<int>(kIp6MinMtu)) {
    // RFC 4213 §3.2: below the IPv6 minimum the encapsulator fragments the IPv4 packet.
    if (platform::SetDontFragment(sock_, false) == 0) {
      long n = platform::SendOne(sock_, d.data, d.len);
      platform::SetDontFragment(sock_, true);
      if (n >= 0) {
        ++counters_.sent;
        return;
      }
    }
    ++counters_.sendErrors;
    return;
  }
  std::uint8_t from[16];
  LocalV6(from);
  std::uint8_t reply[kIp6MinMtu];
  std::size_t n =
      BuildPacketTooBig(d.data, d.len, static_cast<std::uint32_t>(innerMtu), from, reply);
  if (n > 0 && WriteTun(nullptr, reply, n)) ++counters_.tooBig;
}

}  // namespace v6tunnel::datapath
