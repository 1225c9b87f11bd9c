// IPv4 and IPv6 address text. Parsers never fail: malformed text gives a partly filled address.
#pragma once

#include <cstdint>

#include "util/short_string.h"

namespace v6tunnel {

// Network byte order: the first number of the dotted text is the byte at the lowest address.
using IPv4Value = std::uint32_t;
struct IPv6Address {
  std::uint8_t bytes[16];
  friend bool operator==(const IPv6Address&, const IPv6Address&) = default;
};

IPv4Value TextToIPv4(const ShortString& text) noexcept;
ShortString IPv4ToText(IPv4Value address) noexcept;
void TextToIPv6(const ShortString& text, std::uint8_t address[16]) noexcept;
ShortString IPv6ToText(const std::uint8_t address[16]) noexcept;

}  // namespace v6tunnel
