#include "datapath/sixin4_path.h"

#include <cerrno>
#include <cstring>

#include "datapath/datagram_sink.h"
#include "datapath/packet.h"

namespace v6tunnel::datapath {

int SixIn4Path::Start(const platform::TunDevice& tun, std::uint32_t localV4,
                      std::uint32_t remoteV4) {
  Stop();
  if (tun.fd < 0 || remoteV4 == 0) return -EINVAL;
  int raw = platform::Raw41Open(localV4, remoteV4);
  if (raw < 0) return raw;
  remoteV4_ = remoteV4;
  return StartPath(tun, raw);
}

int SixIn4Path::JoinHub(UdpHub& hub, const std::uint8_t token[kTokenLen]) {
  if (!Running()) return -ENOTCONN;
  if (hub_.load()) return -EINVAL;
  std::memcpy(token_, token, kTokenLen);
  int rc = hub.Join(token, this);
  if (rc == 0) hub_.store(&hub);
  return rc;
}

void SixIn4Path::Stop() {
  // The hub writes to the device no more once it lets go.
  if (UdpHub* hub = hub_.exchange(nullptr)) hub->Leave(this);
  TunnelPath::Stop();
}

void SixIn4Path::SetPeerV6(const std::uint8_t address[16]) {
  std::lock_guard<std::mutex> lock(peerMu_);
  std::memcpy(peerV6_, address, 16);
  havePeer_ = true;
}

bool SixIn4Path::PeerV6(std::uint8_t out[16]) {
  std::lock_guard<std::mutex> lock(peerMu_);
  std::memcpy(out, peerV6_, 16);
  return havePeer_;
}

void SixIn4Path::Write(const VnetHdr* hdr, const std::uint8_t* pkt, std::size_t len) {
  if (WriteTun(hdr, pkt, len)) ++counters_.received;
}

bool SixIn4Path::Queue(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, Batch& out) {
  // Over UDP once the client has sent a datagram with its token; a batch holds one kind.
  UdpHub* hub = hub_.load(std::memory_order_acquire);
  UdpHub::Endpoint to;
  const bool udp = hub && LatestEndpoint(&to);
  const int sock = udp ? hub->Socket() : -1;
  if (out.count && out.sock != sock) Send(out);
  out.sock = sock;
  if (udp) return QueueUdp(pkt, len, hdr, out, token_, to.v4, to.port);
  std::size_t count = SegmentCount(pkt, len, hdr);
  if (count == 0 || count > kBatch) return false;
  if (count > out.Free()) Send(out);
  DatagramSink sink(out.d, &out.count);
  return SplitForSend(pkt, len, hdr, sink);
}

void SixIn4Path::Unwrap(const platform::Datagram& d, const std::uint8_t own[16]) {
  // Over UDP, the session takes no protocol 41: its sender's address proves nothing.
  UdpHub::Endpoint at;
  if (hub_.load(std::memory_order_acquire) && LatestEndpoint(&at)) {
    ++counters_.dropped;
    return;
  }
  std::size_t off = 0, len = 0;
  Decap got = Decapsulate(d.data, d.len, remoteV4_, own, &off, &len);
  if (got != Decap::kOk) {
    if (got != Decap::kLinkChatter) ++counters_.dropped;
    return;
  }
  Inner(d.data + off, len);
}

void SixIn4Path::TooBig(const platform::Datagram& d, int sock) {
  // A UDP datagram on the hub's unconnected socket: the kernel's path MTU to its endpoint.
  if (d.toV4 != 0)
    Oversize(d, true, platform::UdpPathMtu(d.toV4, d.toPort), sock);
  else
    Oversize(d, false, PathMtuNow(), sock);
}

}  // namespace v6tunnel::datapath
