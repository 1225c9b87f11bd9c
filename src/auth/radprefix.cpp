/*
 * Finds the IPv6 prefix to route to a user by walking the attributes of a RADIUS reply.
 */
#include "auth/radprefix.h"

#include <cstring>

namespace v6tunnel {

namespace {

// RFC 3162 §2.3 / RFC 4818 §3: Reserved (1 byte), Prefix-Length, then the prefix's bytes
// (at least enough for the length, at most 16).
bool ReadPrefix(const std::uint8_t* value, int size, TRadiusPrefix& out) {
  if (size < 2 || size > 18) return false;
  const int length = value[1];
  // Rounds bits up to bytes: a length of 60 needs (60 + 7) / 8 = 8.
  if (length > 128 || (length + 7) / 8 > size - 2) return false;
  TRadiusPrefix p;
  std::memcpy(p.prefix, value + 2, static_cast<std::size_t>(size - 2));
  // Clears the host bits; for length 60, byte 7 keeps its upper four bits.
  for (int bit = length; bit < 128; ++bit)
    p.prefix[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  p.length = length;
  out = p;
  return true;
}

}  // namespace

bool RadiusRoutedPrefix(const RadiusPacket& reply, TRadiusPrefix& prefix) noexcept {
  const int n = reply.Length;
  if (n < 20 || n > static_cast<int>(sizeof reply.Data)) return false;
  // One full walk for each type, so a delegated prefix wins even when a framed one precedes it.
  for (std::uint8_t want : {raDelegatedIpv6Prefix, raFramedIpv6Prefix}) {
    for (int at = 20; at + 2 <= n;) {
      const int type = reply.Data[at], len = reply.Data[at + 1];
      if (len < 2 || at + len > n) return false;
      if (type == want && ReadPrefix(reply.Data + at + 2, len - 2, prefix)) return true;
      at += len;
    }
  }
  return false;
}

}  // namespace v6tunnel
