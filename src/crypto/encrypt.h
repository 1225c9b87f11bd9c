// Password scrambler: a password becomes 8 hex digits of a tick-derived seed followed by two
// hex digits per byte (byte xor keystream); the masks M0..M3 are build settings.
#pragma once

#include <cstdint>

#include "util/short_string.h"

namespace v6tunnel {

// One step of the ANSI C generator: x * 1103515245 + 12345 modulo 2^32.
std::uint32_t LcgNext(std::uint32_t x) noexcept;
// Waits 10 ms, seeds from the tick count and scrambles; the result is cut to 255 characters.
ShortString Scramble(const ShortString& password) noexcept;
// Reverses Scramble for a build with the same masks; never fails (non-hex characters skipped).
ShortString Unscramble(const ShortString& text) noexcept;
// Whether text has the form of Scramble's output: 8 hex digits, then pairs of them (the last
// one cut where the output reached 255 characters).
bool LooksScrambled(const ShortString& text) noexcept;

}  // namespace v6tunnel
