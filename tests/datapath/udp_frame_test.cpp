// Token framing of the UDP transport: what a received datagram is, and how split packets are
// packed into rows of equal frames for segmentation offload.
#include "datapath/udp_frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datapath/framed_packet.h"
#include "datapath/packet.h"

namespace v6tunnel::datapath {
namespace {

using Bytes = std::vector<std::uint8_t>;
const std::uint8_t kToken[kTokenLen] = {1, 2, 3, 4, 5, 6, 7, 8};

// The token, then an IPv6 packet with `payload` bytes of no next header from `src`.
Bytes Framed(std::size_t payload, const char* src = "2001:db8::2") {
  return FramedPacket(kToken, payload, src);
}

TEST(UdpFrame, SortsEveryDatagram) {
  std::uint8_t own[16];
  inet_pton(AF_INET6, "2001:db8::1", own);
  Bytes wrongToken = Framed(10);
  wrongToken[3] ^= 0x80;
  Bytes badLength = Framed(10);
  badLength.pop_back();
  struct Case {
    const char* what;
    Bytes d;
    Frame want;
  } cases[] = {
      {"packet", Framed(10), Frame::kPacket},
      {"empty packet", Framed(0), Frame::kPacket},
      {"token alone", Bytes(kToken, kToken + kTokenLen), Frame::kKeepAlive},
      {"wrong token", wrongToken, Frame::kUnknownToken},
      {"shorter than a token", Bytes(kToken, kToken + 5), Frame::kMalformed},
      {"empty", Bytes(), Frame::kMalformed},
      {"length disagrees", badLength, Frame::kMalformed},
      {"not IPv6",
       [] {
         Bytes d = Framed(4);
         d[kTokenLen] = 0x45;
         return d;
       }(),
       Frame::kMalformed},
      {"our own address as source", Framed(4, "2001:db8::1"), Frame::kImplausibleSource},
      {"multicast source", Framed(4, "ff02::1"), Frame::kImplausibleSource},
      {"loopback source", Framed(4, "::1"), Frame::kImplausibleSource},
      {"unspecified source", Framed(4, "::"), Frame::kImplausibleSource},
      // The far end's device reports its groups before it has a link-local address.
      {"unspecified source to a link-scope group",
       [] {
         Bytes d = Framed(4, "::");
         inet_pton(AF_INET6, "ff02::16", &d[kTokenLen + 24]);
         return d;
       }(),
       Frame::kLinkChatter},
      {"unspecified source to a site-scope group",
       [] {
         Bytes d = Framed(4, "::");
         inet_pton(AF_INET6, "ff05::2", &d[kTokenLen + 24]);
         return d;
       }(),
       Frame::kImplausibleSource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Unframe(c.d.data(), c.d.size(), kToken, own), c.want);
  }
}

// Packs frames of the given inner sizes; returns the datagrams as (length, segment) pairs and
// checks that every frame starts with the token.
struct Packed {
  std::vector<std::pair<std::size_t, std::size_t>> rows;
};
Packed Pack(const std::vector<std::size_t>& sizes) {
  static std::vector<std::uint8_t> room(8 * FramePacker::kRoom);
  platform::Datagram out[8];
  for (int i = 0; i < 8; ++i) out[i].data = room.data() + i * FramePacker::kRoom;
  std::size_t count = 0;
  FramePacker packer(kToken, out, &count);
  for (std::size_t size : sizes) {
    std::uint8_t* slot = packer.Slot(size);
    std::memset(slot, 0xEE, size);
    packer.Done(size);
  }
  Packed p;
  for (std::size_t i = 0; i < count; ++i) {
    p.rows.emplace_back(out[i].len, out[i].segment);
    std::size_t step = out[i].segment;
    for (std::size_t off = 0; off < out[i].len; off += step)
      EXPECT_EQ(std::memcmp(out[i].data + off, kToken, kTokenLen), 0)
          << "row " << i << " at " << off;
  }
  return p;
}

TEST(UdpFrame, PacksSplitSegmentsIntoRowsTheKernelCanSegment) {
  using Rows = std::vector<std::pair<std::size_t, std::size_t>>;
  const std::size_t f = kTokenLen + 1440;  // one full frame
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    Rows want;
  } cases[] = {
      {"one packet", {100}, {{108, 108}}},
      {"equal frames, shorter last", {1440, 1440, 1440, 500}, {{3 * f + 508, f}}},
      {"a shorter frame ends the row", {1440, 500, 1440}, {{f + 508, f}, {f, f}}},
      {"a longer frame starts a row", {500, 1440}, {{508, 508}, {f, f}}},
      {"at most 64 frames a row", std::vector<std::size_t>(65, 100), {{64 * 108, 108}, {108, 108}}},
      {"at most one datagram's bytes a row",
       std::vector<std::size_t>(46, 1440),
       {{44 * f, f}, {2 * f, f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Pack(c.sizes).rows, c.want);
  }
}

}  // namespace
}  // namespace v6tunnel::datapath
