// The user's routed prefix in an Access-Accept: Delegated-IPv6-Prefix (RFC 4818) or, failing
// that, Framed-IPv6-Prefix (RFC 3162 §2.3).
#pragma once

#include <cstdint>

#include "auth/radobj.h"

namespace v6tunnel {

constexpr std::uint8_t raFramedIpv6Prefix = 97;
constexpr std::uint8_t raDelegatedIpv6Prefix = 123;

struct TRadiusPrefix {
  std::uint8_t prefix[16] = {};  // bits beyond length cleared
  int length = 0;                // 0: none
};

// The first well-formed attribute of the preferred type in a reply of checked length; false
// when there is none. A malformed record (length beyond the packet, a prefix length over 128,
// more bytes than the length needs) counts as absent.
bool RadiusRoutedPrefix(const RadiusPacket& reply, TRadiusPrefix& prefix) noexcept;

}  // namespace v6tunnel
