// Hexadecimal conversion for the password scrambler: fixed-width output, lenient input.
#pragma once

#include <cstdint>

#include "util/short_string.h"

namespace v6tunnel {

ShortString ByteToHex(std::uint32_t value) noexcept;   // low 8 bits, 2 digits
ShortString WordToHex(std::uint32_t value) noexcept;   // low 16 bits, 4 digits
ShortString DWordToHex(std::uint32_t value) noexcept;  // 8 digits
// Hexadecimal digits of either case make the value (kept to 32 bits); other bytes are skipped.
std::uint32_t HexToInt(const ShortString& text) noexcept;
std::uint32_t ByteSwap32(std::uint32_t value) noexcept;

}  // namespace v6tunnel
