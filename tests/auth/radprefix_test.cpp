// The routed prefix of an Access-Accept: which attribute counts, and malformed records.
#include "auth/radprefix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace v6tunnel::testing {
namespace {

// Copies the records as given, even when their own length byte lies, while the packet's Length
// counts the bytes really present. This lets a case hold a broken record in an otherwise
// consistent packet.
RadiusPacket Reply(const std::vector<std::vector<std::uint8_t>>& attributes) {
  RadiusPacket p{};
  p.Data[0] = rcAccessAccept;
  p.Length = 20;
  for (const auto& a : attributes) {
    std::memcpy(p.Data + p.Length, a.data(), a.size());
    p.Length += static_cast<std::int32_t>(a.size());
  }
  p.Data[2] = static_cast<std::uint8_t>(p.Length >> 8);
  p.Data[3] = static_cast<std::uint8_t>(p.Length);
  return p;
}

TEST(RadiusPrefix, DelegatedFirstThenFramedMalformedAbsent) {
  // Type, length, a reserved zero, the prefix length in bits, then the prefix: 4 + 7 bytes for 56
  // bits. Byte 6 is 0x42 here and 0x43 in the framed one, which shows the attribute that was used.
  const std::vector<std::uint8_t> delegated56 = {123,  11,   0,    56,   0x20, 0x01,
                                                 0x0d, 0xb8, 0x01, 0x00, 0x42};
  const std::vector<std::uint8_t> framed64 = {97,   12,   0,    64,   0x20, 0x01,
                                              0x0d, 0xb8, 0x01, 0x00, 0x43, 0xff};
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> attributes;
    int length;       // 0: none
    std::uint8_t b6;  // byte 6 of the prefix
    std::uint8_t b7;
  } cases[] = {
      {"Delegated", {delegated56}, 56, 0x42, 0},
      {"DelegatedBeforeFramed", {framed64, delegated56}, 56, 0x42, 0},
      {"Framed", {framed64}, 64, 0x43, 0xff},
      {"None", {{18, 4, 'o', 'k'}}, 0, 0, 0},
      {"PrefixLongerThanItsBytes", {{123, 6, 0, 64, 0x20, 0x01}}, 0, 0, 0},
      {"LengthOver128", {{123, 4, 0, 129}}, 0, 0, 0},
      {"RecordBeyondThePacket", {{123, 40, 0, 56}}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TRadiusPrefix p;
    const bool got = RadiusRoutedPrefix(Reply(c.attributes), p);
    EXPECT_EQ(got, c.length != 0) << c.name;
    if (!got) continue;
    EXPECT_EQ(p.length, c.length) << c.name;
    EXPECT_EQ(p.prefix[0], 0x20) << c.name;
    EXPECT_EQ(p.prefix[6], c.b6) << c.name;
    EXPECT_EQ(p.prefix[7], c.b7) << c.name;
    // Bytes behind the received prefix must be zero.
    EXPECT_EQ(p.prefix[8], 0) << c.name;
  }
}

}  // namespace
}  // namespace v6tunnel::testing
