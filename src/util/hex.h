// Fixed-width uppercase hexadecimal: Hex2 (low byte) and Hex8 (32 bits).
#pragma once

#include <cstdint>

#include "util/short_string.h"

namespace v6tunnel {

ShortString Hex2(std::uint32_t value) noexcept;
ShortString Hex8(std::uint32_t value) noexcept;

}  // namespace v6tunnel
