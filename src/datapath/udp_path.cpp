/*
 * Adds the UDP framing to TunnelPath for a client: Queue wraps outgoing packets with the token,
 * and Unwrap splits and checks what arrives before passing it to Inner. Start opens the connected
 * socket and resets the key state, so SetKeepAliveKey belongs after it. SendKeepAlive then uses
 * the keyed form.
 */
#include "datapath/udp_path.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "datapath/packet.h"

namespace v6tunnel::datapath {

int UdpPath::Start(const platform::TunDevice& tun, std::uint32_t localV4, std::uint16_t localPort,
                   std::uint32_t remoteV4, std::uint16_t remotePort,
                   const std::uint8_t token[kTokenLen]) {
  Stop();
  if (tun.fd < 0 || remoteV4 == 0 || remotePort == 0 || !token) return -EINVAL;
  int sock = platform::UdpOpen(localV4, localPort, remoteV4, remotePort);
  if (sock < 0) return sock;
  // Without receive offload every datagram still arrives, one at a time.
  platform::UdpSetGro(sock, true);
  // Set before StartPath, because Queue and Unwrap both read the token.
  std::memcpy(token_, token, kTokenLen);
  keyed_ = false;
  counter_ = 0;
  return StartPath(tun, sock);
}

void UdpPath::SetKeepAliveKey(const std::uint8_t key[kKeepAliveKeyLen]) {
  std::memcpy(key_, key, kKeepAliveKeyLen);
  keyed_ = true;
  // Counters only grow, even for a path built anew within the session.
  counter_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
}

int UdpPath::SendKeepAlive() {
  if (!Running()) return -ENOTCONN;
  std::uint8_t keyed[kKeyedKeepAliveLen];
  if (keyed_) BuildKeyedKeepAlive(token_, key_, ++counter_, keyed);
  long n = keyed_ ? platform::SendOne(sock_, keyed, sizeof keyed)
                  : platform::SendOne(sock_, token_, kTokenLen);
  if (n < 0) return static_cast<int>(n);
  ++counters_.sent;
  return 0;
}

bool UdpPath::Queue(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, Batch& out) {
  return QueueUdp(pkt, len, hdr, out, token_, 0, 0);
}

void UdpPath::Unwrap(const platform::Datagram& d, const std::uint8_t own[16]) {
  // Segment 0 means nothing was glued, so the whole datagram is one frame.
  std::size_t step = d.segment ? d.segment : d.len;
  for (std::size_t off = 0; off < d.len; off += step) {
    std::size_t len = d.len - off < step ? d.len - off : step;
    const std::uint8_t* frame = d.data + off;
    switch (Unframe(frame, len, token_, own)) {
      // The hub's challenge arrives here as an ordinary packet; the device's IPv6 stack answers
      // it.
      case Frame::kPacket:
        Inner(frame + kTokenLen, len - kTokenLen);
        break;
      case Frame::kKeepAlive:
        break;  // the server's answer: the mapping is open
      case Frame::kLinkChatter:
        break;
      case Frame::kUnknownToken:
        ++counters_.unknownToken;
        break;
      // Malformed frames and implausible sources.
      default:
        ++counters_.dropped;
        break;
    }
  }
}

void UdpPath::TooBig(const platform::Datagram& d, int sock) {
  Oversize(d, true, PathMtuNow(), sock);
}

}  // namespace v6tunnel::datapath
