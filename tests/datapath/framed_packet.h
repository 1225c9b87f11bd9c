// Test datagrams of the UDP transport: a token, then an IPv6 packet of no next header.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "datapath/udp_frame.h"

namespace v6tunnel::datapath {

// The token, then an IPv6 packet from src to 2001:db8::1 with `payload` bytes 0, 1, 2, ...
inline std::vector<std::uint8_t> FramedPacket(const std::uint8_t token[kTokenLen],
                                              std::size_t payload, const char* src) {
  std::vector<std::uint8_t> d(kTokenLen + 40 + payload, 0);
  std::memcpy(d.data(), token, kTokenLen);
  std::uint8_t* p = d.data() + kTokenLen;
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  p[6] = 59;
  p[7] = 64;
  inet_pton(AF_INET6, src, p + 8);
  inet_pton(AF_INET6, "2001:db8::1", p + 24);
  for (std::size_t i = 0; i < payload; ++i) p[40 + i] = static_cast<std::uint8_t>(i);
  return d;
}

}  // namespace v6tunnel::datapath
