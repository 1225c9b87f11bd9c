/*
 * Turns a password into hex text and back by xor with a keystream from four 32-bit generators.
 * Scramble writes its seed as the first eight digits and Unscramble starts from those digits, so
 * both walk the same states. The two must stay in step: one Advance before each byte's Value, in
 * byte order.
 */
#include "crypto/encrypt.h"

#include <array>

#include "platform/time.h"
#include "util/clock.h"
#include "util/hextext.h"

#if !defined(V6_SCRAMBLE_M0) || !defined(V6_SCRAMBLE_M1) || !defined(V6_SCRAMBLE_M2) || \
    !defined(V6_SCRAMBLE_M3)
#error "the scrambler masks V6_SCRAMBLE_M0..M3 come from the build (src/crypto/CMakeLists.txt)"
#endif

namespace v6tunnel {
namespace {

constexpr std::array<std::uint32_t, 4> kMasks = {
    static_cast<std::uint32_t>(V6_SCRAMBLE_M0), static_cast<std::uint32_t>(V6_SCRAMBLE_M1),
    static_cast<std::uint32_t>(V6_SCRAMBLE_M2), static_cast<std::uint32_t>(V6_SCRAMBLE_M3)};

struct Generator {
  std::array<std::uint32_t, 4> s;

  explicit Generator(std::uint32_t seed) noexcept {
    s[0] = seed;
    for (int i = 1; i < 4; ++i) s[i] = LcgNext(s[i - 1]);
  }

  void Advance() noexcept {
    // The swaps put the top byte of the LCG result, which depends on all lower bits, into the low
    // byte of the state.
    for (int i = 0; i < 4; ++i) s[i] = ByteSwap32(LcgNext(ByteSwap32(s[i])) ^ kMasks[i]);
  }

  // |s0 + s1 + s2 + s3| (signed 32-bit) mod m; the sum -2^31 gives 0.
  std::uint32_t Value(std::uint32_t m) const noexcept {
    std::uint32_t sum = s[0] + s[1] + s[2] + s[3];
    // -2^31 has no positive counterpart in 32 bits, so the negation below would overflow. Other
    // sums fold: 0xFFFFFFFD is -3 and counts as 3.
    if (sum == 0x80000000u) return 0;
    std::int32_t v = static_cast<std::int32_t>(sum);
    std::uint32_t magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v);
    return magnitude % m;
  }
};

}  // namespace

std::uint32_t LcgNext(std::uint32_t x) noexcept { return x * 1103515245u + 12345u; }

ShortString Scramble(const ShortString& password) noexcept {
  platform::SleepMs(10);  // two scrambles in a row read different ticks
  std::uint32_t seed = LcgNext(TickNow());
  Generator gen(seed);
  ShortString text = DWordToHex(seed);
  for (std::size_t i = 0; i < password.size(); ++i) {
    gen.Advance();
    text.Append(ByteToHex(password.Byte(i) ^ gen.Value(256)).view());
  }
  return text;
}

ShortString Unscramble(const ShortString& text) noexcept {
  Generator gen(HexToInt(text.Sub(0, 8)));
  ShortString rest = text.Sub(8);
  ShortString password;
  // A lone last digit is dropped: 255 characters leave 247 after the seed, which give 123 bytes.
  std::size_t n = rest.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    gen.Advance();
    std::uint32_t v = HexToInt(rest.Sub(2 * i, 2));
    password.Append(static_cast<char>((v ^ gen.Value(256)) & 0xFFu));
  }
  return password;
}

bool LooksScrambled(const ShortString& text) noexcept {
  const std::size_t n = text.size();
  // An odd length is possible only at the cut: 124 bytes need 8 + 248 = 256 digits, one more than
  // fits.
  if (n < 8 || (n % 2 != 0 && n != 255)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = text.Byte(i);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace v6tunnel
