// Datagrams of the UDP transport as they arrive glued by receive offload: every frame is sorted
// without reading outside the datagram, and a frame taken as a packet is a well-formed IPv6
// packet behind the token.
// deps: v6_datapath
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "datapath/packet.h"
#include "datapath/udp_frame.h"

using namespace v6tunnel::datapath;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes: the glued frames' size (0: one datagram).
  std::size_t segment = static_cast<std::size_t>(data[0]) << 8 | data[1];
  data += 2;
  size -= 2;
  auto dgram = std::make_unique<std::uint8_t[]>(size);
  if (size) std::memcpy(dgram.get(), data, size);
  const std::uint8_t token[kTokenLen] = {0, 1, 2, 3, 4, 5, 6, 7};
  std::uint8_t own[16] = {0x20, 0x01, 0x0d, 0xb8};
  own[15] = 1;
  std::size_t step = segment ? segment : (size ? size : 1);
  for (std::size_t off = 0; off < size; off += step) {
    std::size_t len = size - off < step ? size - off : step;
    const std::uint8_t* frame = dgram.get() + off;
    if (Unframe(frame, len, token, own) == Frame::kPacket &&
        (std::memcmp(frame, token, kTokenLen) != 0 ||
         !WellFormedIp6(frame + kTokenLen, len - kTokenLen)))
      std::abort();
  }
  return 0;
}
