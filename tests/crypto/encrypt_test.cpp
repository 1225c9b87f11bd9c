#include "crypto/encrypt.h"

#include <gtest/gtest.h>

#include <string>

#include "util/clock.h"
#include "util/hextext.h"

namespace v6tunnel {
namespace {

// Pins the tick for one test and returns to the system tick afterwards.
class PinnedTick {
 public:
  explicit PinnedTick(std::uint32_t tick) { clock_testing::SetTick(tick); }
  ~PinnedTick() { clock_testing::UseSystemTick(); }
};

bool IsUpperHex(std::string_view text) {
  return text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

// Every byte value 1..255, repeated, cut to n bytes.
ShortString AllBytes(std::size_t n, std::size_t offset) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(1 + (i + offset) % 255));
  return ShortString(s);
}

TEST(LcgNextTest, AnsiCStep) {
  EXPECT_EQ(LcgNext(0), 12345u);
  EXPECT_EQ(LcgNext(1), 1103527590u);
  EXPECT_EQ(LcgNext(0xFFFFFFFFu), 0xFFFFFFFFu * 1103515245u + 12345u);  // wraps modulo 2^32
}

TEST(ScrambleTest, RoundTripsEveryLengthAndByteValue) {
  // Every length 0..123 under a spread of tick counts (wrapping ones included), then every
  // byte value 1..255 at full length.
  for (std::size_t n = 0; n <= 123; ++n) {
    PinnedTick pin(static_cast<std::uint32_t>(n * 0x0204081Bu + 0x7FFFFFF0u));
    ShortString p = AllBytes(n, n * 37);
    ShortString text = Scramble(p);
    ASSERT_EQ(text.size(), 8 + 2 * n);
    ASSERT_TRUE(IsUpperHex(text.view())) << text.view();
    ASSERT_EQ(Unscramble(text), p) << "length " << n;
  }
  for (std::size_t offset = 0; offset < 255; offset += 123) {
    ShortString p = AllBytes(123, offset);
    EXPECT_EQ(Unscramble(Scramble(p)), p);
  }
}

TEST(ScrambleTest, SeedIsLcgOfTick) {
  PinnedTick pin(1000);
  EXPECT_EQ(Scramble("x").Sub(0, 8), DWordToHex(LcgNext(1000)));
}

TEST(ScrambleTest, EmptyPassword) {
  ShortString text = Scramble("");
  EXPECT_EQ(text.size(), 8u);
  EXPECT_TRUE(IsUpperHex(text.view()));
  EXPECT_EQ(Unscramble(text), "");
  EXPECT_EQ(Unscramble(""), "");
  EXPECT_EQ(Unscramble("1234"), "");
}

TEST(ScrambleTest, LongPasswordComesBackAsFirst123Bytes) {
  for (std::size_t n : {124u, 200u, 255u}) {
    ShortString p = AllBytes(n, 7);
    ShortString text = Scramble(p);
    EXPECT_EQ(text.size(), 255u);  // 8 + 123 pairs + one lone digit
    EXPECT_EQ(Unscramble(text), p.Sub(0, 123));
  }
}

TEST(ScrambleTest, TwoScramblesDiffer) {
  // The system tick: the 10 ms wait makes the second read a later tick.
  ShortString a = Scramble("same password");
  ShortString b = Scramble("same password");
  EXPECT_NE(a.Sub(0, 8), b.Sub(0, 8));
  EXPECT_NE(a, b);
  EXPECT_EQ(Unscramble(a), Unscramble(b));
}

TEST(UnscrambleTest, HandEditedText) {
  PinnedTick pin(424242);
  ShortString p = "Pa55\xE9word";
  std::string text = Scramble(p).str();

  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Unscramble(ShortString(lower)), p);

  // A lone last digit is ignored.
  EXPECT_EQ(Unscramble(ShortString(text + "7")), p);

  // A non-hex character counts as no digit: the pair gives the value of its other digit, and
  // only the first byte changes; the byte count follows the pair count.
  std::string edited = text;
  char kept = edited[9];
  edited[8] = 'z';
  ShortString out = Unscramble(ShortString(edited));
  ASSERT_EQ(out.size(), p.size());
  EXPECT_EQ(out.Sub(1), p.Sub(1));
  std::uint32_t k = p.Byte(0) ^ HexToInt(ShortString(text.substr(8, 2)));  // keystream byte
  EXPECT_EQ(out.Byte(0), (HexToInt(ShortString(std::string(1, kept))) ^ k) & 0xFF);

  // Text that is no scramble at all still gives one byte per pair, and never fails.
  EXPECT_EQ(Unscramble("not hex at all!!").size(), 4u);
}

#ifdef V6_SCRAMBLE_DEFAULT_MASKS
TEST(ScrambleTest, StoredFormatWithDefaultMasks) {
  // Texts stored by another build with the default masks must read back the same.
  struct Case {
    std::uint32_t tick;
    const char* password;
    const char* text;
  } cases[] = {
      {0, "", "00003039"},
      {0, "secret", "00003039352755D6A4A7"},
      {1000, "\x01\xFF pass", "EEA28A01D2C0D5AB36658B"},
  };
  for (const Case& c : cases) {
    PinnedTick pin(c.tick);
    EXPECT_EQ(Scramble(c.password), c.text);
    EXPECT_EQ(Unscramble(c.text), c.password);
  }
}
#endif

TEST(LooksScrambledTest, TheScramblersOutputAndNothingElse) {
  for (std::size_t length : {0u, 1u, 6u, 123u, 124u, 200u}) {
    const std::string password(length, 'p');
    EXPECT_TRUE(LooksScrambled(Scramble(ShortString(password)))) << length;
  }
  struct Case {
    const char* text;
    bool scrambled;
  } cases[] = {
      {"00003039352755d6a4a7", true},  // lower case, as an editor may leave it
      {"secret", false},
      {"0000303", false},    // cut short
      {"000030393", false},  // an odd digit
      {"00003039 35", false},
      {"0000303935275G", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksScrambled(ShortString(c.text)), c.scrambled) << c.text;
}

}  // namespace
}  // namespace v6tunnel
