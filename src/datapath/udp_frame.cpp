/*
 * Unframe checks an incoming datagram from the outside in: length, token, then the inner IPv6
 * packet and its source. FramePacker builds outgoing ones in pairs of calls: Slot reserves room
 * behind a token, the caller fills it, and Done commits the bytes really used.
 */
#include "datapath/udp_frame.h"

#include <cstring>

#include "datapath/packet.h"

namespace v6tunnel::datapath {

Frame Unframe(const std::uint8_t* dgram, std::size_t len, const std::uint8_t token[kTokenLen],
              const std::uint8_t ownV6[16]) {
  if (len < kTokenLen) return Frame::kMalformed;
  if (std::memcmp(dgram, token, kTokenLen) != 0) return Frame::kUnknownToken;
  if (len == kTokenLen) return Frame::kKeepAlive;
  const std::uint8_t* inner = dgram + kTokenLen;
  if (!WellFormedIp6(inner, len - kTokenLen)) return Frame::kMalformed;
  if (ImplausibleSource(inner + 8, ownV6))
    return LinkChatter(inner) ? Frame::kLinkChatter : Frame::kImplausibleSource;
  return Frame::kPacket;
}

std::uint8_t* FramePacker::Slot(std::size_t size) {
  std::size_t need = kTokenLen + size;
  // With the count back at zero there is no last datagram for an open row to extend.
  if (*count_ == 0) open_ = false;
  if (open_) {
    const platform::Datagram& cur = out_[*count_ - 1];
    if (need > cur.segment || cur.len + need > kRoom || frames_ == kMaxFrames) open_ = false;
  }
  if (!open_) {
    platform::Datagram& d = out_[(*count_)++];
    d.len = 0;
    d.segment = 0;
    d.toV4 = 0;
    open_ = true;
    frames_ = 0;
  }
  platform::Datagram& d = out_[*count_ - 1];
  std::memcpy(d.data + d.len, token_, kTokenLen);
  return d.data + d.len + kTokenLen;
}

void FramePacker::Done(std::size_t len) {
  platform::Datagram& d = out_[*count_ - 1];
  std::size_t frame = kTokenLen + len;
  // The first frame fixes the row's segment size: after a 1408-byte frame, one of 1008 still joins
  // but closes the row.
  if (frames_++ == 0) d.segment = static_cast<std::uint16_t>(frame);
  d.len += frame;
  // A shorter frame ends its row.
  if (frame < d.segment) open_ = false;
}

}  // namespace v6tunnel::datapath
