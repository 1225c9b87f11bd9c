/*
 * Checks how RADIUS packets are built and replies verified, comparing each result with bytes
 * worked out here or by the independent helpers of the fake-server fixture. The building tests
 * start from an initialized packet or a preset Length, append attributes or hide a password, and
 * then look at the raw bytes and at the limits where a length byte or the packet would overflow.
 * The authenticator tests replace the global clock and must put the system tick back. The reply
 * tests sign a datagram, load it as if received and expect a refusal after any change to it.
 */
#include "auth/radobj.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "auth/radius_fake_fixture.h"
#include "crypto/encrypt.h"
#include "crypto/md5.h"
#include "util/clock.h"
#include "util/hex.h"

namespace v6tunnel {
namespace {

using testing::SignRadiusReply;
using testing::UnhideRadiusPassword;

// Must be exactly 16 bytes: it is passed on as a bare pointer, without a length.
const std::string kAuth = "0123456789abcdef";  // a Request Authenticator

// Copies just the Length bytes in use, zeros included, so Length must not be negative.
std::string Bytes(const RadiusPacket& p) {
  return std::string(reinterpret_cast<const char*>(p.Data), static_cast<std::size_t>(p.Length));
}

// Returns the 16 raw digest bytes, not their hex text, so that they can be used directly as a
// mask.
std::string Md5(const std::string& bytes) {
  std::uint8_t d[16];
  MD5Buffer(bytes.data(), static_cast<std::int32_t>(bytes.size()), d);
  return std::string(reinterpret_cast<char*>(d), 16);
}

// The result is as long as `a`; `b` must be at least that long.
std::string Xor(const std::string& a, const std::string& b) {
  std::string r = a;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(a[i] ^ b[i]);
  return r;
}

ShortString S(const std::string& s) { return ShortString(std::string_view(s)); }

// The pointer borrows the string's storage, so the string must outlive the call that uses it.
const std::uint8_t* U8(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST(RadiusAttribute, RecordsArePackedBehindTheHeader) {
  RadiusPacket p;
  std::memset(p.Data, 0xEE, sizeof p.Data);
  InitRadiusPacket(p);
  EXPECT_EQ(p.Length, 20);
  EXPECT_EQ(p.Data[0], 0xEE) << "the header is the caller's";
  EXPECT_TRUE(AddRadiusAttribute(p, raUserName, "bob"));
  EXPECT_TRUE(AddRadiusAttribute(p, raChapChallenge, ""));
  EXPECT_TRUE(AddRadiusIntAttribute(p, raNasIpAddress, 0x0400007Fu));  // 127.0.0.4 in memory
  // Each record is type, length, value, and the length counts its own two header bytes: 5 for
  // "bob", 2 for the empty challenge, 6 for the address. That makes 13 bytes, given explicitly
  // because the literal contains zeros. "bob" stands apart because its first b would otherwise be
  // read as part of the hex escape.
  EXPECT_EQ(Bytes(p).substr(20), std::string("\x01\x05"
                                             "bob"
                                             "\x3c\x02"
                                             "\x04\x06\x7f\x00\x00\x04",
                                             13));
}

// The length byte holds the value's size plus 2, so 253 gives 255, the largest that fits, while
// 254 would need 256. A refused value leaves Length at 20.
TEST(RadiusAttribute, ValueLengthLimits) {
  const struct {
    std::size_t length;
    bool written;
  } cases[] = {{252, true}, {253, true}, {254, false}, {255, false}};
  for (const auto& c : cases) {
    RadiusPacket p;
    InitRadiusPacket(p);
    EXPECT_EQ(AddRadiusAttribute(p, raUserName, S(std::string(c.length, 'u'))), c.written)
        << c.length;
    EXPECT_EQ(p.Length, c.written ? 20 + 2 + static_cast<int>(c.length) : 20) << c.length;
    if (c.written) {
      EXPECT_EQ(p.Data[21], c.length + 2);
    }
  }
}

TEST(RadiusAttribute, PacketNeverReaches2048Bytes) {
  const struct {
    int length;  // before the attribute
    bool text;   // a 5-byte text value, else a 32-bit value
    bool written;
  } cases[] = {{2040, true, true},
               {2041, true, false},
               {2047, true, false},
               {2041, false, true},
               {2042, false, false}};
  for (const auto& c : cases) {
    RadiusPacket p;
    std::memset(p.Data, 0, sizeof p.Data);
    // Length is set directly instead of filling the packet with attributes; only the end position
    // matters here.
    p.Length = c.length;
    bool ok = c.text ? AddRadiusAttribute(p, raUserName, "abcde")
                     : AddRadiusIntAttribute(p, raNasIpAddress, 0x01020304u);
    EXPECT_EQ(ok, c.written) << c.length << " " << c.text;
    // The text record takes 2 + 5 = 7 bytes and the integer 2 + 4 = 6. So 2040 + 7 and 2041 + 6
    // both end at 2047, the last size allowed, and one byte more is refused.
    EXPECT_EQ(p.Length, c.written ? c.length + 7 - (c.text ? 0 : 1) : c.length);
    if (c.written) {
      EXPECT_EQ(p.Length, 2047);
    }
    // After a refusal the byte at the old end must still be the zero from memset, so no type byte
    // was written before the size check.
    EXPECT_EQ(p.Data[c.length], c.written ? (c.text ? raUserName : raNasIpAddress) : 0);
  }
}

// The hidden size is (length / 16 + 1) * 16: 15 gives 16, but 16 gives 32. From 240 on the result
// would be 256, more than the maximum of 255 passed in.
TEST(RadiusPassword, PaddingAddsAtLeastOneZeroByte) {
  const struct {
    std::size_t length;
    std::size_t hidden;  // 0: refused
  } cases[] = {{0, 16},    {1, 16},    {15, 16}, {16, 32}, {17, 32},
               {128, 144}, {239, 240}, {240, 0}, {254, 0}, {255, 0}};
  for (const auto& c : cases) {
    const std::string clear(c.length, 'p');
    ShortString password = S(clear);
    EXPECT_EQ(HidePasswordBlocks(password, 255, "s3cret", U8(kAuth)), c.hidden != 0) << c.length;
    if (c.hidden == 0) {
      EXPECT_EQ(password, clear) << "a refused password is left alone";
      continue;
    }
    ASSERT_EQ(password.size(), c.hidden) << c.length;
    std::string padded = clear + std::string(c.hidden - c.length, '\0');
    EXPECT_EQ(UnhideRadiusPassword(password.str(), "s3cret", kAuth), padded) << c.length;
  }
}

TEST(RadiusPassword, RespectsASmallerMaxLength) {
  ShortString password = "0123456789";
  // The ten characters would fit in 15, but the limit applies to the padded size of 16.
  EXPECT_FALSE(HidePasswordBlocks(password, 15, "s", U8(kAuth)));
  EXPECT_EQ(password, "0123456789");
  EXPECT_TRUE(HidePasswordBlocks(password, 16, "s", U8(kAuth)));
  EXPECT_EQ(password.size(), 16u);
}

// RFC 2865 §5.2 written out: the second block is chained on the first block as hidden.
TEST(RadiusPassword, BlocksChainOnTheHiddenBlock) {
  const std::string secret = "xyzzy5461";
  const std::string clear = "correct horse battery staple";  // 28 bytes: two blocks
  const std::string p1 = clear.substr(0, 16);
  const std::string p2 = clear.substr(16) + std::string(4, '\0');
  const std::string c1 = Xor(p1, Md5(secret + kAuth));
  const std::string c2 = Xor(p2, Md5(secret + c1));
  ShortString password = S(clear);
  ASSERT_TRUE(HidePasswordBlocks(password, 255, S(secret), U8(kAuth)));
  EXPECT_EQ(password.str(), c1 + c2);
  // Guards against chaining on the clear first block, which would still give a correct first block
  // and a result of the right size.
  EXPECT_NE(password.str().substr(16), Xor(p2, Md5(secret + p1)));
}

// Secret and authenticator together are 266 bytes, more than a string with a one-byte length can
// hold, so joining them in one would cut the hash input.
TEST(RadiusPassword, LongSecretIsHashedWhole) {
  const std::string secret(250, 'k');
  ShortString password = "pw";
  ASSERT_TRUE(HidePasswordBlocks(password, 255, S(secret), U8(kAuth)));
  EXPECT_EQ(password.str(), Xor(std::string("pw") + std::string(14, '\0'), Md5(secret + kAuth)));
}

TEST(RadiusPassword, HideReadsThePacketAuthenticator) {
  RadiusPacket p;
  InitRadiusPacket(p);
  // The authenticator fills bytes 4 to 19, behind code, identifier and Length.
  std::memcpy(p.Data + 4, kAuth.data(), 16);
  ShortString a = "secret words", b = "secret words";
  ASSERT_TRUE(HideRadiusPassword(p, a, 255, "s"));
  ASSERT_TRUE(HidePasswordBlocks(b, 255, "s", U8(kAuth)));
  EXPECT_EQ(a, b);
}

TEST(RadiusVendor, SubAttributeLayout) {
  ShortString value;
  ASSERT_TRUE(AppendVendorSubAttribute(value, 255, VendorNumber, "abc", 1));
  RadiusPacket p;
  InitRadiusPacket(p);
  ASSERT_TRUE(AddRadiusAttribute(p, raVendorSpecific, value));
  // Type 26, then length 11: 2 for this header, 4 for the vendor id in network order and 5 for the
  // sub-attribute.
  std::string want = "\x1a\x0b";
  want += static_cast<char>(VendorNumber >> 24);
  want += static_cast<char>(VendorNumber >> 16);
  want += static_cast<char>(VendorNumber >> 8);
  want += static_cast<char>(VendorNumber);
  want += std::string(
      "\x01\x05"
      "abc");
  EXPECT_EQ(Bytes(p).substr(20), want);

  // A second sub-attribute goes behind the first; the vendor id is not repeated.
  ASSERT_TRUE(AppendVendorSubAttribute(value, 255, 7, "", 9));
  EXPECT_EQ(value.str(), want.substr(2) + std::string("\x09\x02", 2));
}

// The value is 4 bytes of vendor id, 2 of sub-header and the sub-value. So 247 gives 253, the most
// one attribute takes; 249 gives 255, which can be appended but not sent; 250 would give 256 and
// leaves the value empty.
TEST(RadiusVendor, NeverWrapsALengthByte) {
  const struct {
    std::size_t sub;  // sub-value length
    bool appended;    // fits in 255
    bool attribute;   // fits in one attribute (253)
  } cases[] = {{0, true, true},    {247, true, true},   {248, true, false},
               {249, true, false}, {250, false, false}, {255, false, false}};
  for (const auto& c : cases) {
    ShortString value;
    ASSERT_EQ(AppendVendorSubAttribute(value, 255, VendorNumber, S(std::string(c.sub, 'x')), 1),
              c.appended)
        << c.sub;
    if (!c.appended) {
      EXPECT_TRUE(value.empty());
      continue;
    }
    EXPECT_EQ(value.size(), c.sub + 6);
    EXPECT_EQ(value.Byte(5), c.sub + 2);
    RadiusPacket p;
    InitRadiusPacket(p);
    EXPECT_EQ(AddRadiusAttribute(p, raVendorSpecific, value), c.attribute) << c.sub;
  }
  ShortString full(std::string(250, 'v'));
  // Behind existing content no vendor id is added, yet 250 + 2 + 4 is 256, one too many.
  EXPECT_FALSE(AppendVendorSubAttribute(full, 255, VendorNumber, "abcd", 1));
  EXPECT_EQ(full.size(), 250u);
}

TEST(RadiusAuthenticator, DigestOfTheHexOfOneGeneratorStep) {
  for (std::uint32_t tick : {0u, 1u, 123456789u, 0xFFFFFFFFu}) {
    clock_testing::SetTick(tick);
    // A new seed for each tick, so no earlier call influences the expected digest.
    RadiusAuthenticatorSeed last;
    std::uint8_t a[16];
    MakeRequestAuthenticator(a, last);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 16), Md5(Hex8(LcgNext(tick)).str()));
  }
  clock_testing::UseSystemTick();
}

// The clock stands still, so only the state kept in `last` can make the hundred results differ;
// the same object must be passed to every call.
TEST(RadiusAuthenticator, NeverRepeatsWithinOneMillisecond) {
  clock_testing::SetTick(5000);
  RadiusAuthenticatorSeed last;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::uint8_t a[16];
    MakeRequestAuthenticator(a, last);
    EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char*>(a), 16)).second) << i;
  }
  clock_testing::AdvanceTick(1);
  std::uint8_t a[16];
  MakeRequestAuthenticator(a, last);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 16), Md5(Hex8(LcgNext(5001)).str()))
      << "a new tick starts afresh";
  clock_testing::UseSystemTick();
}

// Lies outside the lengths the tests pass on purpose, such as -1 for a failed receive and 0 for an
// empty datagram.
constexpr int kByteCount = -1000;  // Length := the datagram's size

RadiusPacket Received(const std::string& bytes, int length = kByteCount) {
  RadiusPacket p;
  // Nonzero filler behind the datagram stands for stale buffer content, which a check must not
  // take for part of the reply.
  std::memset(p.Data, 0xA5, sizeof p.Data);
  std::memcpy(p.Data, bytes.data(), bytes.size());
  p.Length = length == kByteCount ? static_cast<int>(bytes.size()) : length;
  return p;
}

// The check covers the signature alone, so a caller has to compare the identifier and judge the
// code itself.
TEST(RadiusReply, AnyCodeAndIdentifierPassWithTheRightAuthenticator) {
  std::string request = std::string("\x01\x2a\x00\x14", 4) + kAuth;
  const std::string attrs = std::string(
      "\x12\x07"
      "hello",
      7);
  for (int code : {0, 2, 3, 11, 255}) {
    for (int id : {0, 0x2a, 0x2b, 255}) {
      std::string reply = SignRadiusReply(code, id, attrs, request, "s3cret");
      RadiusPacket p = Received(reply);
      EXPECT_TRUE(CheckRadiusReply(p, "s3cret", U8(kAuth))) << code << " " << id;
      EXPECT_EQ(Bytes(p), reply) << "the reply stays as received";
    }
  }
}

TEST(RadiusReply, Refusals) {
  const std::string request = std::string("\x01\x01\x00\x14", 4) + kAuth;
  const std::string good = SignRadiusReply(2, 1,
                                           std::string("\x12\x03"
                                                       "A",
                                                       3),
                                           request, "s");
  // The good reply has 23 bytes: offset 22 is the attribute's only value byte, and the two altered
  // Length fields claim 24 and 22.
  std::string tampered = good;
  tampered[22] = 'B';
  std::string longField = good;
  longField[3] = static_cast<char>(longField[3] + 1);
  std::string shortField = good;
  shortField[3] = static_cast<char>(shortField[3] - 1);
  const std::string runt = SignRadiusReply(2, 1, "", request, "s").substr(0, 4) + "\x00";
  std::string tiny = runt;
  tiny[3] = 5;  // a 5-byte packet that says it has 5 bytes
  const struct {
    const char* what;
    std::string bytes;
    int length;
    std::string secret;
    std::string authenticator;
  } cases[] = {
      {"right", good, kByteCount, "s", kAuth},  // the control case
      {"other secret", good, kByteCount, "t", kAuth},
      {"other request", good, kByteCount, "s", "fedcba9876543210"},
      {"tampered attribute", tampered, kByteCount, "s", kAuth},
      {"Length field larger", longField, kByteCount, "s", kAuth},
      {"Length field smaller", shortField, kByteCount, "s", kAuth},
      {"shorter than a header", tiny, kByteCount, "s", kAuth},
      {"receive failed", good, -1, "s", kAuth},
      {"empty datagram", "", 0, "s", kAuth},
      {"truncated to the buffer", good, 2048, "s", kAuth},
  };
  for (const auto& c : cases) {
    RadiusPacket p = Received(c.bytes, c.length);
    bool want = std::string(c.what) == "right";
    EXPECT_EQ(CheckRadiusReply(p, S(c.secret), U8(c.authenticator)), want) << c.what;
  }
}

TEST(RadiusReply, LargestReplyWithTheLongestSecret) {
  const std::string secret(255, 'S');
  const std::string request = std::string("\x01\x01\x00\x14", 4) + kAuth;
  std::string attrs;
  // Fills the 2028 bytes behind the header with seven attributes of 255 bytes and one of 243.
  while (attrs.size() + 20 < 2048) {
    std::size_t n = std::min<std::size_t>(255, 2048 - 20 - attrs.size());
    if (n < 2) break;
    attrs += static_cast<char>(18);
    attrs += static_cast<char>(n);
    attrs += std::string(n - 2, 'm');
  }
  const std::string reply = SignRadiusReply(2, 1, attrs, request, secret);
  ASSERT_EQ(reply.size(), 2048u);
  RadiusPacket p = Received(reply);
  EXPECT_TRUE(CheckRadiusReply(p, S(secret), U8(kAuth)));
}

// Datagrams from anywhere: random bytes and lying Length fields never pass and never make the
// check read outside the packet (the sanitizer build watches).
TEST(RadiusReply, RandomDatagramsFail) {
  std::mt19937 rng(2865);
  for (int i = 0; i < 3000; ++i) {
    RadiusPacket p;
    for (auto& b : p.Data) b = static_cast<std::uint8_t>(rng());
    // Ranges from -20 to 2079, so it covers failed receives, runts and sizes above the largest
    // reply.
    p.Length = static_cast<int>(rng() % 2100) - 20;
    // Every second datagram of at least 4 bytes gets a truthful Length field; otherwise nearly all
    // would fail on the length and hardly reach the digest comparison.
    if (i % 2 && p.Length >= 4) {
      p.Data[2] = static_cast<std::uint8_t>(p.Length >> 8);
      p.Data[3] = static_cast<std::uint8_t>(p.Length);
    }
    EXPECT_FALSE(CheckRadiusReply(p, "s", U8(kAuth))) << i;
  }
}

}  // namespace
}  // namespace v6tunnel
