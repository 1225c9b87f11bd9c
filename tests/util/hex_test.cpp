/*
 * Pins down the conversions between 32-bit values and hex text. Fixed tables check each direction
 * alone, then a sweep feeds the output of the formatters back through HexToInt, and ByteSwap32 is
 * checked as its own inverse and against known values.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include "util/hextext.h"

namespace v6tunnel {
namespace {

TEST(HexText, FixedWidthUppercase) {
  struct Case {
    std::uint32_t value;
    const char* hex2;
    const char* word;
    const char* hex8;
  } cases[] = {
      {0, "00", "0000", "00000000"},          {10, "0A", "000A", "0000000A"},
      {255, "FF", "00FF", "000000FF"},        {256, "00", "0100", "00000100"},
      {0x12345, "45", "2345", "00012345"},    {0xDEADBEEF, "EF", "BEEF", "DEADBEEF"},
      {0xFFFFFFFF, "FF", "FFFF", "FFFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex8);
    // The narrow forms keep the low digits and drop the rest without an error: 256 gives "00" here
    // and "0100" as a word.
    EXPECT_EQ(Hex2(c.value), c.hex2);
    EXPECT_EQ(ByteToHex(c.value), c.hex2);
    EXPECT_EQ(WordToHex(c.value), c.word);
    EXPECT_EQ(Hex8(c.value), c.hex8);
    EXPECT_EQ(DWordToHex(c.value), c.hex8);
  }
}

TEST(HexText, HexToIntSkipsWhatIsNotADigit) {
  struct Case {
    const char* text;
    std::uint32_t value;
  } cases[] = {
      {"1a", 26},
      {"1A", 26},
      {"0x1A", 26},
      {"1 2", 18},
      {"123456789", 0x23456789},
      {"", 0},
      {"zz", 0},
      {"FFFFFFFF", 0xFFFFFFFF},
      {"-1", 1},
      {"$ff", 0xFF},
      {"g1h2", 0x12},
      {"00000000000A", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Other characters are passed over rather than ending the number, so "g1h2" gives 0x12. Past
    // eight digits the high ones fall out: "123456789" gives 0x23456789.
    EXPECT_EQ(HexToInt(c.text), c.value);
  }
}

TEST(HexText, RoundTrips) {
  for (std::uint32_t b = 0; b < 256; ++b) ASSERT_EQ(HexToInt(ByteToHex(b)), b);
  // The counter is 64 bits wide because a 32-bit one could never exceed the limit, and the loop
  // would not end.
  for (std::uint64_t v = 0; v <= 0xFFFFFFFFu; v += 0x10001 * 7) {
    auto x = static_cast<std::uint32_t>(v);
    ASSERT_EQ(HexToInt(DWordToHex(x)), x);
    ASSERT_EQ(DWordToHex(x), Hex8(x));
    ASSERT_EQ(ByteSwap32(ByteSwap32(x)), x);
  }
}

TEST(HexText, ByteSwap32) {
  EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
  EXPECT_EQ(ByteSwap32(0x000000FFu), 0xFF000000u);
  EXPECT_EQ(ByteSwap32(0x80000001u), 0x01000080u);
}

}  // namespace
}  // namespace v6tunnel
