/*
 * Checks the helpers that take text lines apart and turn numbers into text and back. Word
 * functions either return a piece and leave the input alone, as FirstWord and AfterFirstWord do,
 * or consume the line in place, as TakeWord and SplitAt do. The number tests fix which malformed
 * inputs give zero and which give a partial value.
 */
#include "util/strstuff.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace v6tunnel {
namespace {

TEST(Words, FirstWordAndTheRest) {
  struct Case {
    const char* text;
    const char* first;
    const char* after;
  } cases[] = {
      {"   +OK   hello  world ", "+OK", "hello  world "},
      {"a\tb c", "a\tb", "c"},
      {"one", "one", ""},
      {"one   ", "one", ""},
      {"", "", ""},
      {"    ", "", ""},
      {" x", "x", ""},
      {"a\r\n b", "a\r\n", "b"},
      {"\xE9t\xE9 ok", "\xE9t\xE9", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the space separates words; tabs and line ends stay inside them. Leading spaces are
    // skipped, and the rest loses the spaces before it but keeps those at its end.
    EXPECT_EQ(FirstWord(c.text), c.first);
    EXPECT_EQ(AfterFirstWord(c.text), c.after);
  }
}

TEST(Words, TakeWordWalksALine) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"+OK 1.2.3.4 5.6.7.8", {"+OK", "1.2.3.4", "5.6.7.8"}},
      {"  a  b  ", {"a", "b"}},
      {"   ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ShortString text(c.line);
    // Starts non-empty so that a call which finds no word must clear it to pass.
    ShortString word("stale");
    for (const auto& want : c.words) {
      TakeWord(text, word);
      EXPECT_EQ(word, want);
    }
    // Skipped for lines without words: no call has been made yet, so "   " still holds its spaces.
    if (!c.words.empty()) {
      EXPECT_TRUE(text.empty()) << text.str();
    }
    TakeWord(text, word);
    EXPECT_TRUE(word.empty());
    EXPECT_TRUE(text.empty());
  }
}

TEST(Words, SplitAt) {
  struct Case {
    const char* text;
    char separator;
    const char* before;
    const char* rest;
  } cases[] = {
      {"host:8080:20200", ':', "host", "8080:20200"},
      {"host", ':', "host", ""},
      {":23", ':', "", "23"},
      {"a:", ':', "a", ""},
      {"", ':', "", ""},
      {"a b", ' ', "a", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ShortString text(c.text);
    // Cuts at the first separator only and drops it: "host:8080:20200" returns "host" and leaves
    // "8080:20200". Without a separator the whole text is returned and nothing is left.
    EXPECT_EQ(SplitAt(text, c.separator), c.before);
    EXPECT_EQ(text, c.rest);
  }
}

TEST(Words, LowerStrMapsOnlyAToZ) {
  EXPECT_EQ(LowerStr("SuperVisor"), "supervisor");
  std::string all;
  // Bytes 1 to 255 exactly fill a ShortString; adding zero would make 256, and the last would be
  // cut.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  ShortString lower = LowerStr(ShortString(all));
  ASSERT_EQ(lower.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(all[i]);
    unsigned char want = (b >= 'A' && b <= 'Z') ? b + 32 : b;
    EXPECT_EQ(lower.Byte(i), want) << "byte " << int(b);
  }
}

TEST(Numbers, IntToText) {
  struct Case {
    std::int32_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {20200, "20200"},
      {INT32_MAX, "2147483647"},
      {INT32_MIN, "-2147483648"},
      {-1000, "-1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(IntToText(c.value), c.text);
}

TEST(Numbers, TextToInt) {
  struct Case {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"  +42", 42},
      {"-42", -42},
      {"$1f", 31},
      {"$1F", 31},
      {"$", 0},
      {"-$10", 0},
      {"$-1", 0},
      {"42 ", 42},
      {"12abc", 12},
      {"-7x", 7},
      {"8080:20200", 8080},
      {"", 0},
      {" ", 0},
      {"-", 0},
      {"+", 0},
      {"x12", 0},
      {"+-3", 0},
      {"\t5", 0},
      {"0", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"$7FFFFFFF", INT32_MAX},
      {"$FFFFFFFF", -1},
      {"20200", 20200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A minus sign takes effect only if the digits run to the end of the text: "-42" gives -42 but
    // "-7x" gives 7. After "$" the digits are hex and fill all 32 bits, so "$FFFFFFFF" gives -1.
    // Only spaces may lead, so "\t5" gives 0.
    EXPECT_EQ(TextToInt(c.text), c.value);
  }
  // Out of range: some value, never a fault (UBSan watches the arithmetic).
  (void)TextToInt("99999999999999999999");
  (void)TextToInt("-99999999999999999999");
  (void)TextToInt("$123456789ABCDEF");
}

TEST(Numbers, TextRoundTrip) {
  // The 64-bit counter can step past INT32_MAX and end the loop, where a 32-bit one would
  // overflow.
  for (std::int64_t v = INT32_MIN; v <= INT32_MAX; v += 65537 * 13) {
    auto i = static_cast<std::int32_t>(v);
    ASSERT_EQ(TextToInt(IntToText(i)), i);
  }
}

}  // namespace
}  // namespace v6tunnel
