/*
 * Checks the MD5 code against published digests, against OpenSSL where V6_HAVE_OPENSSL is defined,
 * and against its own rules for the context's state. Digest drives the streaming calls in the
 * order they need, MD5Init, then MD5Update per piece, then MD5Final, and Hex turns the 16 result
 * bytes into lowercase digits. Expected values are kept in that lowercase form, so MD5Hex, which
 * gives uppercase, is compared through Upper. Without OpenSSL the two tests that need Reference
 * skip themselves and the rest still run.
 */
#include "crypto/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef V6_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace v6tunnel {
namespace {

// Reads exactly 16 bytes, high nibble first: 0xd4 becomes "d4".
std::string Hex(const std::uint8_t* d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Feeds the message in pieces of `chunk` bytes (0: all at once).
std::string Digest(std::string_view message, std::size_t chunk = 0) {
  MD5Context ctx;
  MD5Init(ctx);
  // One more than the size is never zero, so the loop below moves forward and takes the message in
  // one piece. An empty message makes no MD5Update call at all.
  if (chunk == 0) chunk = message.size() + 1;
  for (std::size_t i = 0; i < message.size(); i += chunk) {
    std::string_view piece = message.substr(i, chunk);
    MD5Update(ctx, piece.data(), static_cast<std::int32_t>(piece.size()));
  }
  std::uint8_t d[16];
  MD5Final(d, ctx);
  return Hex(d);
}

#ifdef V6_HAVE_OPENSSL
std::string Reference(std::string_view message) {
  unsigned char d[16];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), d, &n, EVP_md5(), nullptr), 1);
  return Hex(d);
}
#endif

// RFC 1321 §A.5.
const struct {
  const char* message;
  const char* digest;
} kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5, Rfc1321SuiteThroughEveryEntryPoint) {
  for (const auto& c : kSuite) {
    SCOPED_TRACE(c.message);
    std::string_view m = c.message;
    EXPECT_EQ(Digest(m), c.digest);
    EXPECT_EQ(Digest(m, 1), c.digest);
    EXPECT_EQ(Digest(m, 7), c.digest);
    std::uint8_t d[16];
    MD5Buffer(m.data(), static_cast<std::int32_t>(m.size()), d);
    EXPECT_EQ(Hex(d), c.digest);
    ShortString text = MD5Text(c.message);
    // Hex reads 16 bytes whatever the string holds, so a shorter result has to stop the test here.
    ASSERT_EQ(text.size(), 16u);
    EXPECT_EQ(Hex(reinterpret_cast<const std::uint8_t*>(text.data())), c.digest);
    EXPECT_EQ(DigestText(d), text);
    EXPECT_EQ(MD5Hex(c.message), Upper(c.digest));
  }
  EXPECT_EQ(MD5Hex("").view().substr(0, 8), "D41D8CD9");
}

// Messages around the padding boundaries, fed whole, one byte per call and in odd pieces.
TEST(MD5, PaddingBoundaries) {
#ifndef V6_HAVE_OPENSSL
  GTEST_SKIP() << "needs OpenSSL (libssl-dev) as the reference";
#else
  // Padding adds one byte and an 8-byte length to fill 64-byte blocks: 55 + 1 + 8 = 64 still fits
  // in one block, 56 needs a second, and 119 and 120 repeat this one block later.
  for (std::size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
    SCOPED_TRACE(len);
    std::string m(len, '\0');
    for (std::size_t i = 0; i < len; ++i) m[i] = static_cast<char>('a' + i % 26);
    const std::string want = Reference(m);
    EXPECT_EQ(Digest(m), want);
    EXPECT_EQ(Digest(m, 1), want);
    // Pieces of 63 leave a block one byte short, so the next piece straddles its end; pieces of 65
    // bring a full block and a remainder in one call.
    EXPECT_EQ(Digest(m, 63), want);
    EXPECT_EQ(Digest(m, 65), want);
  }
#endif
}

TEST(MD5, MatchesOpenSslOverRandomMessages) {
#ifndef V6_HAVE_OPENSSL
  GTEST_SKIP() << "needs OpenSSL (libssl-dev) as the reference";
#else
  std::mt19937 rng(1321);
  for (int round = 0; round < 600; ++round) {
    std::string m(rng() % 4097, '\0');
    for (char& c : m) c = static_cast<char>(rng());
    const std::string want = Reference(m);
    ASSERT_EQ(Digest(m), want) << m.size();
    // Random piece sizes, including empty calls.
    MD5Context ctx;
    MD5Init(ctx);
    for (std::size_t i = 0; i < m.size();) {
      // A draw of 0 leaves i where it is and makes an empty call; the cap keeps the last piece
      // inside the message.
      std::size_t n = std::min<std::size_t>(rng() % 150, m.size() - i);
      MD5Update(ctx, m.data() + i, static_cast<std::int32_t>(n));
      i += n;
    }
    std::uint8_t d[16];
    MD5Final(d, ctx);
    ASSERT_EQ(Hex(d), want) << m.size();
  }
#endif
}

TEST(MD5, FinalLeavesOnlyZeroBytes) {
  // Nothing buffered, part of a block, exactly one block, and a block with 36 bytes left over.
  for (std::size_t len : {0, 3, 64, 100}) {
    MD5Context ctx;
    MD5Init(ctx);
    std::string m(len, 's');
    MD5Update(ctx, m.data(), static_cast<std::int32_t>(len));
    std::uint8_t d[16];
    MD5Final(d, ctx);
    std::uint8_t zero[sizeof ctx] = {};
    EXPECT_EQ(std::memcmp(&ctx, zero, sizeof ctx), 0) << len;
  }
}

TEST(MD5, BitCountCarriesIntoTheHighWord) {
  MD5Context ctx;
  MD5Init(ctx);
  ctx.countLow = 0xFFFFFFF0u;  // 2 bytes short of 2^29 bytes
  // Four bytes are 32 bits: 0xFFFFFFF0 + 0x20 = 0x100000010, so 0x10 stays in the low word and 1
  // carries.
  MD5Update(ctx, "abcd", 4);
  EXPECT_EQ(ctx.countLow, 0x10u);
  EXPECT_EQ(ctx.countHigh, 1u);
}

TEST(MD5, EmptyUpdatesChangeNothing) {
  MD5Context a, b;
  MD5Init(a);
  MD5Init(b);
  MD5Update(a, "xy", 2);
  MD5Update(b, "xy", 2);
  MD5Update(b, "ignored", 0);
  MD5Update(b, nullptr, 0);
  MD5Update(b, "ignored", -5);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(MD5, ShortStringEntryPoints) {
  // All 255 bytes of a full short string are digested, and nothing else.
  std::string full(255, '\0');
  for (int i = 0; i < 255; ++i) full[i] = static_cast<char>(i + 1);
  ShortString text(full);
  ASSERT_EQ(text.size(), 255u);
  EXPECT_EQ(Hex(reinterpret_cast<const std::uint8_t*>(MD5Text(text).data())), Digest(full));
  // Dropping the last byte must change the digest, which shows that byte 255 is counted.
  EXPECT_NE(MD5Text(text), MD5Text(ShortString(full.substr(0, 254))));

  // Inner zero bytes belong to the text.
  ShortString with_zero(std::string_view("a\0b", 3));
  // The length is given explicitly because a plain C string would end at the zero byte.
  EXPECT_EQ(Hex(reinterpret_cast<const std::uint8_t*>(MD5Text(with_zero).data())),
            Digest(std::string_view("a\0b", 3)));

  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::string m(rng() % 256, '\0');
    for (char& c : m) c = static_cast<char>(rng());
    ShortString hex = MD5Hex(ShortString(std::string_view(m)));
    ASSERT_EQ(hex.size(), 32u);
    ASSERT_EQ(hex, Upper(Digest(m)));
    for (char c : hex) ASSERT_NE(std::string_view("0123456789ABCDEF").find(c), std::string::npos);
  }
  std::uint8_t zeros[16] = {};
  EXPECT_EQ(DigestText(zeros).size(), 16u);
}

}  // namespace
}  // namespace v6tunnel
