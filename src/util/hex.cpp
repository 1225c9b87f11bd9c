/*
 * Writes the low digits of a value as fixed-width uppercase hexadecimal, filling the buffer from
 * the right.
 */
#include "util/hex.h"

namespace v6tunnel {
namespace {
constexpr char kDigits[] = "0123456789ABCDEF";

ShortString FixedHex(std::uint32_t value, int digits) noexcept {
  // Room for 32 bits, so digits must not exceed 8.
  char buf[8];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  return ShortString(std::string_view(buf, static_cast<std::size_t>(digits)));
}
}  // namespace

ShortString Hex2(std::uint32_t value) noexcept { return FixedHex(value, 2); }
ShortString Hex8(std::uint32_t value) noexcept { return FixedHex(value, 8); }

}  // namespace v6tunnel
