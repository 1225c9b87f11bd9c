// Datagrams of the IPv6-in-UDP transport, as pure functions: the session's 8-byte token, then
// one whole IPv6 packet; the token alone is a keep-alive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datapath/offload.h"
#include "platform/packet_io.h"

namespace v6tunnel::datapath {

constexpr std::size_t kTokenLen = 8;
// Outer room a packet needs: IPv4 header, UDP header and the token.
constexpr std::size_t kUdpOverhead = 20 + 8 + kTokenLen;

// kLinkChatter: as Decap's, dropped without blame.
enum class Frame {
  kPacket,
  kKeepAlive,
  kUnknownToken,
  kMalformed,
  kImplausibleSource,
  kLinkChatter
};
// Checks one datagram against the session's token; for kPacket the inner packet is the bytes
// after the token. ownV6 (may be null) is refused as an inner source.
Frame Unframe(const std::uint8_t* dgram, std::size_t len, const std::uint8_t token[kTokenLen],
              const std::uint8_t ownV6[16]);

// Packs token-framed packets into datagrams for segmentation offload: every datagram is a row
// of equal frames, the last of which may be shorter, each within one UDP datagram's size.
// out[i].data must hold kRoom bytes and out room for one datagram per frame; *count is the
// number of datagrams in use. Each packer starts a datagram of its own.
class FramePacker final : public PacketSink {
 public:
  static constexpr std::size_t kRoom = 65000;
  static constexpr std::size_t kMaxFrames = 64;
  FramePacker(const std::uint8_t token[kTokenLen], platform::Datagram* out, std::size_t* count)
      : token_(token), out_(out), count_(count) {}
  std::uint8_t* Slot(std::size_t size) override;
  void Done(std::size_t len) override;

 private:
  const std::uint8_t* token_;
  platform::Datagram* out_;
  std::size_t* count_;
  bool open_ = false;
  std::size_t frames_ = 0;
};

}  // namespace v6tunnel::datapath
