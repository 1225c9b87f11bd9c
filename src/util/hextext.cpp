/*
 * Converts 32-bit values to hexadecimal text and back. Wider writers join two narrower ones, high
 * half first, and the byte writer's masks drop the excess bits.
 */
#include "util/hextext.h"

namespace v6tunnel {
namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
}

ShortString ByteToHex(std::uint32_t value) noexcept {
  char buf[2] = {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
  return ShortString(std::string_view(buf, 2));
}

ShortString WordToHex(std::uint32_t value) noexcept {
  return ByteToHex(value >> 8) + ByteToHex(value);
}

ShortString DWordToHex(std::uint32_t value) noexcept {
  return WordToHex(value >> 16) + WordToHex(value);
}

std::uint32_t HexToInt(const ShortString& text) noexcept {
  std::uint32_t value = 0;
  for (char raw : text) {
    char c = (raw >= 'a' && raw <= 'z') ? char(raw - 32) : raw;
    // Other bytes leave the value alone, so "1g-F" gives 0x1F; beyond eight digits the earliest
    // ones shift out.
    if (c >= '0' && c <= '9')
      value = value * 16u + static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      value = value * 16u + static_cast<std::uint32_t>(c - 'A' + 10);
  }
  return value;
}

std::uint32_t ByteSwap32(std::uint32_t v) noexcept {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace v6tunnel
