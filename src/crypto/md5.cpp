// MD5 message digest, RFC 1321.
#include "crypto/md5.h"

#include <bit>
#include <cstring>

#include "util/hex.h"

namespace v6tunnel {
namespace {

// Little-endian 32-bit load and store (RFC 1321 §2: words are stored low byte first).
inline std::uint32_t Load32(const std::uint8_t* p) noexcept {
  // p may have any alignment, so the word is copied with memcpy rather than read through a cast
  // pointer.
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  }
}

// Shifts give the same byte order on every host: 0x12345678 is stored as 78 56 34 12.
inline void Store32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The four rounds of RFC 1321 §3.4, each step a = b + ((a + f(b,c,d) + X[k] + T[i]) <<< s).
// The forms keep the ops that wait for b few: F and I need two, G and H one.
template <int S>
inline void StepF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t xt) noexcept {
  // Bitwise choice by b: where b is 1 the two xors with d cancel and leave c, where b is 0 they
  // leave d.
  a += xt + (((c ^ d) & b) ^ d);
  a = std::rotl(a, S) + b;
}

template <int S>
inline void StepG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t xt) noexcept {
  // (b & d) | (c & ~d): the two terms share no bit, so they may be added one by one.
  a += xt + (c & ~d);
  // b is the result of the step just before, so the only term that needs it is added last.
  a += b & d;
  a = std::rotl(a, S) + b;
}

template <int S>
inline void StepH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t xt) noexcept {
  // c ^ d does not depend on the previous step's result and can be ready before b is.
  a += xt + ((c ^ d) ^ b);
  a = std::rotl(a, S) + b;
}

template <int S>
inline void StepI(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t xt) noexcept {
  a += xt + ((b | ~d) ^ c);
  a = std::rotl(a, S) + b;
}

// Runs `blocks` 64-byte blocks from `p` through the compression function.
void Transform(std::uint32_t state[4], const std::uint8_t* p, std::size_t blocks) noexcept {
  // The chaining values stay in locals across all blocks and are written back once at the end;
  // with blocks 0 the state keeps its value.
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, p += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Load32(p + 4 * i);
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    // Each step overwrites its first argument, and the next step takes that result as its b, so
    // the names rotate by one place and line up again after four steps. The order of the calls
    // cannot change. This round takes the words in order, 0 to 15.
    StepF<7>(a, b, c, d, x[0] + 0xd76aa478);
    StepF<12>(d, a, b, c, x[1] + 0xe8c7b756);
    StepF<17>(c, d, a, b, x[2] + 0x242070db);
    StepF<22>(b, c, d, a, x[3] + 0xc1bdceee);
    StepF<7>(a, b, c, d, x[4] + 0xf57c0faf);
    StepF<12>(d, a, b, c, x[5] + 0x4787c62a);
    StepF<17>(c, d, a, b, x[6] + 0xa8304613);
    StepF<22>(b, c, d, a, x[7] + 0xfd469501);
    StepF<7>(a, b, c, d, x[8] + 0x698098d8);
    StepF<12>(d, a, b, c, x[9] + 0x8b44f7af);
    StepF<17>(c, d, a, b, x[10] + 0xffff5bb1);
    StepF<22>(b, c, d, a, x[11] + 0x895cd7be);
    StepF<7>(a, b, c, d, x[12] + 0x6b901122);
    StepF<12>(d, a, b, c, x[13] + 0xfd987193);
    StepF<17>(c, d, a, b, x[14] + 0xa679438e);
    StepF<22>(b, c, d, a, x[15] + 0x49b40821);

    // The word index goes up by 5 modulo 16, starting at 1: 1, 6, 11, 0, 5 and so on.
    StepG<5>(a, b, c, d, x[1] + 0xf61e2562);
    StepG<9>(d, a, b, c, x[6] + 0xc040b340);
    StepG<14>(c, d, a, b, x[11] + 0x265e5a51);
    StepG<20>(b, c, d, a, x[0] + 0xe9b6c7aa);
    StepG<5>(a, b, c, d, x[5] + 0xd62f105d);
    StepG<9>(d, a, b, c, x[10] + 0x02441453);
    StepG<14>(c, d, a, b, x[15] + 0xd8a1e681);
    StepG<20>(b, c, d, a, x[4] + 0xe7d3fbc8);
    StepG<5>(a, b, c, d, x[9] + 0x21e1cde6);
    StepG<9>(d, a, b, c, x[14] + 0xc33707d6);
    StepG<14>(c, d, a, b, x[3] + 0xf4d50d87);
    StepG<20>(b, c, d, a, x[8] + 0x455a14ed);
    StepG<5>(a, b, c, d, x[13] + 0xa9e3e905);
    StepG<9>(d, a, b, c, x[2] + 0xfcefa3f8);
    StepG<14>(c, d, a, b, x[7] + 0x676f02d9);
    StepG<20>(b, c, d, a, x[12] + 0x8d2a4c8a);

    // Here the index goes up by 3 modulo 16, starting at 5: 5, 8, 11, 14, 1.
    StepH<4>(a, b, c, d, x[5] + 0xfffa3942);
    StepH<11>(d, a, b, c, x[8] + 0x8771f681);
    StepH<16>(c, d, a, b, x[11] + 0x6d9d6122);
    StepH<23>(b, c, d, a, x[14] + 0xfde5380c);
    StepH<4>(a, b, c, d, x[1] + 0xa4beea44);
    StepH<11>(d, a, b, c, x[4] + 0x4bdecfa9);
    StepH<16>(c, d, a, b, x[7] + 0xf6bb4b60);
    StepH<23>(b, c, d, a, x[10] + 0xbebfbc70);
    StepH<4>(a, b, c, d, x[13] + 0x289b7ec6);
    StepH<11>(d, a, b, c, x[0] + 0xeaa127fa);
    StepH<16>(c, d, a, b, x[3] + 0xd4ef3085);
    StepH<23>(b, c, d, a, x[6] + 0x04881d05);
    StepH<4>(a, b, c, d, x[9] + 0xd9d4d039);
    StepH<11>(d, a, b, c, x[12] + 0xe6db99e5);
    StepH<16>(c, d, a, b, x[15] + 0x1fa27cf8);
    StepH<23>(b, c, d, a, x[2] + 0xc4ac5665);

    // Here it goes up by 7 modulo 16, starting at 0: 0, 7, 14, 5, 12.
    StepI<6>(a, b, c, d, x[0] + 0xf4292244);
    StepI<10>(d, a, b, c, x[7] + 0x432aff97);
    StepI<15>(c, d, a, b, x[14] + 0xab9423a7);
    StepI<21>(b, c, d, a, x[5] + 0xfc93a039);
    StepI<6>(a, b, c, d, x[12] + 0x655b59c3);
    StepI<10>(d, a, b, c, x[3] + 0x8f0ccc92);
    StepI<15>(c, d, a, b, x[10] + 0xffeff47d);
    StepI<21>(b, c, d, a, x[1] + 0x85845dd1);
    StepI<6>(a, b, c, d, x[8] + 0x6fa87e4f);
    StepI<10>(d, a, b, c, x[15] + 0xfe2ce6e0);
    StepI<15>(c, d, a, b, x[6] + 0xa3014314);
    StepI<21>(b, c, d, a, x[13] + 0x4e0811a1);
    StepI<6>(a, b, c, d, x[4] + 0xf7537e82);
    StepI<10>(d, a, b, c, x[11] + 0xbd3af235);
    StepI<15>(c, d, a, b, x[2] + 0x2ad7d2bb);
    StepI<21>(b, c, d, a, x[9] + 0xeb86d391);

    // Adding the values from before the block chains it to the earlier ones; without this the
    // rounds could be run backwards.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

// A zeroing the optimiser cannot drop, even for a context about to go out of scope.
void Wipe(void* p, std::size_t n) noexcept {
  // Stores through a volatile pointer must be carried out, whereas a plain memset of memory that
  // is not read again may be removed.
  volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

// Needed before the first MD5Update, and again before a context is reused, because MD5Final leaves
// the state zeroed.
void MD5Init(MD5Context& context) noexcept {
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  context.countLow = 0;
  context.countHigh = 0;
  std::memset(context.buffer, 0, sizeof context.buffer);
}

// A message may come in pieces of any size; the digest does not depend on where it is cut. Between
// calls the buffer holds the 0 to 63 bytes that do not yet fill a block.
void MD5Update(MD5Context& context, const void* bytes, std::int32_t count) noexcept {
  if (count <= 0) return;
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  std::size_t n = static_cast<std::size_t>(count);
  // The fill level is derived from the bit count, so it must be read before the count grows. After
  // 70 bytes the count is 560, and 560 >> 3 = 70 leaves 6 in the buffer.
  std::size_t used = (context.countLow >> 3) & 63;

  const std::uint32_t bits = static_cast<std::uint32_t>(n) << 3;
  context.countLow += bits;
  // An unsigned sum smaller than what was added has wrapped, which is the carry into the high
  // word.
  if (context.countLow < bits) ++context.countHigh;
  // These are the bits lost by the shift above: 2^29 bytes give bits = 0 and add 1 here, for 2^32
  // bits.
  context.countHigh += static_cast<std::uint32_t>(n >> 29);

  if (used != 0) {
    std::size_t room = 64 - used;
    // With n equal to room the block is full and is processed now, so a full buffer is never left
    // waiting.
    if (n < room) {
      std::memcpy(context.buffer + used, in, n);
      return;
    }
    std::memcpy(context.buffer + used, in, room);
    Transform(context.state, context.buffer, 1);
    in += room;
    n -= room;
  }
  // Whole blocks straight from the input.
  if (n >= 64) {
    // For 200 bytes this runs 3 blocks, skips 192 bytes and leaves 8 for the buffer.
    Transform(context.state, in, n / 64);
    in += n & ~std::size_t{63};
    n &= 63;
  }
  // The buffer is empty at this point, either from the start or because its block was just
  // processed, so the rest goes to its beginning.
  if (n) std::memcpy(context.buffer, in, n);
}

void MD5Final(std::uint8_t digest[16], MD5Context& context) noexcept {
  // RFC 1321 §3.1-3.2: 0x80, zeros to 56 mod 64, then the bit count low byte first.
  std::uint8_t length[8];
  // The length is saved before padding, because MD5Update counts the padding bytes as well.
  Store32(length, context.countLow);
  Store32(length + 4, context.countHigh);
  std::size_t used = (context.countLow >> 3) & 63;
  static const std::uint8_t kPadding[64] = {0x80};
  // Between 1 and 64 bytes, so kPadding is long enough: 3 used bytes take 53, while 60 take 60 and
  // run into a further block. At 56 a full 64 are needed.
  std::size_t pad = used < 56 ? 56 - used : 120 - used;
  MD5Update(context, kPadding, static_cast<std::int32_t>(pad));
  // These 8 bytes complete the block, so MD5Update runs the last Transform and the state is final
  // when it is copied out.
  MD5Update(context, length, 8);
  for (int i = 0; i < 4; ++i) Store32(digest + 4 * i, context.state[i]);
  Wipe(&context, sizeof context);
}

// A count of zero or less gives the digest of the empty message, without reading bytes. The local
// context needs no wipe here, as MD5Final has done it.
void MD5Buffer(const void* bytes, std::int32_t count, std::uint8_t digest[16]) noexcept {
  MD5Context context;
  MD5Init(context);
  MD5Update(context, bytes, count);
  MD5Final(digest, context);
}

ShortString MD5Text(const ShortString& text) noexcept {
  std::uint8_t digest[16];
  MD5Buffer(text.data(), static_cast<std::int32_t>(text.size()), digest);
  ShortString out = DigestText(digest);
  Wipe(digest, sizeof digest);
  return out;
}

ShortString DigestText(const std::uint8_t digest[16]) noexcept {
  // The length is given explicitly because a digest may contain zero bytes, which would end a C
  // string early.
  return ShortString(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

ShortString MD5Hex(const ShortString& text) noexcept {
  std::uint8_t digest[16];
  MD5Buffer(text.data(), static_cast<std::int32_t>(text.size()), digest);
  ShortString out;
  // Digits follow the digest's byte order, two for each byte; the raw digest is wiped only after
  // the last one is converted.
  for (std::uint8_t byte : digest) out += Hex2(byte);
  Wipe(digest, sizeof digest);
  return out;
}

}  // namespace v6tunnel
