// MD5 (RFC 1321) with the entry points the sign-in, the user database and RADIUS use.
#pragma once

#include <cstdint>

#include "util/short_string.h"

namespace v6tunnel {

using Digest = std::uint8_t[16];

struct MD5Context {
  std::uint32_t state[4];
  std::uint32_t countLow;   // message bits, low word
  std::uint32_t countHigh;  // message bits, high word
  std::uint8_t buffer[64];
};

void MD5Init(MD5Context& context) noexcept;
// count must not be negative.
void MD5Update(MD5Context& context, const void* bytes, std::int32_t count) noexcept;
// Writes the digest, then overwrites the whole context with zero bytes.
void MD5Final(std::uint8_t digest[16], MD5Context& context) noexcept;
void MD5Buffer(const void* bytes, std::int32_t count, std::uint8_t digest[16]) noexcept;
// The 16 digest bytes of the text's characters, as a short string.
ShortString MD5Text(const ShortString& text) noexcept;
ShortString DigestText(const std::uint8_t digest[16]) noexcept;
// 32 uppercase hexadecimal digits of the text's digest.
ShortString MD5Hex(const ShortString& text) noexcept;

}  // namespace v6tunnel
