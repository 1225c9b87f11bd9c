/*
 * Checks how access data is cut into lines and how single lines are read. ChunkSource feeds
 * LineReader in small pieces, so that line ends and long lines fall across two reads. ReadAll
 * drives the reader to its end and collects the lines, the tail and the error state, which
 * ExpectLines compares with a table at several chunk sizes. The last tests give single lines
 * straight to PrepareLine, IsRealmHeader and FirstWordIs.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "auth/authtext.h"

namespace v6tunnel::access_lines {
namespace {

// Hands out the data in chunks of a fixed size; fails instead of the read at `failAt`.
class ChunkSource : public ByteSource {
 public:
  ChunkSource(std::string data, std::size_t chunk, int failAt = -1)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt) {}
  std::ptrdiff_t Read(char* buffer, std::size_t size) override {
    // Calls count from 0, so failAt 2 fails the third read, and the default -1 matches no call.
    if (reads_++ == failAt_) return -1;
    // Once the data is used up n is 0, which tells the reader that the data has ended.
    std::size_t n = std::min({size, chunk_, data_.size() - pos_});
    data_.copy(buffer, n, pos_);
    pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string data_;
  std::size_t chunk_, pos_ = 0;
  int failAt_, reads_ = 0;
};

// An entry in lines is cut to 255 bytes, while the entry of the same index in wholes keeps the
// full line. The tail is what stands from a Ctrl-Z on, that byte included.
struct ReadResult {
  std::vector<std::string> lines, wholes;
  std::string tail;
  bool failed = false;
};

ReadResult ReadAll(ByteSource& source, LineEnds ends = LineEnds::kCarriageReturn) {
  ReadResult r;
  LineReader reader(source, ends);
  std::string whole;
  while (!reader.AtEnd()) {
    r.lines.emplace_back(reader.Next(&whole));
    r.wholes.push_back(whole);
  }
  // The tail can be asked for once AtEnd is true; without a Ctrl-Z in the data it is empty.
  reader.ReadTail(r.tail);
  r.failed = reader.Failed();
  return r;
}

struct LineCase {
  std::string data;
  std::vector<std::string> lines;
  std::string tail;
};

// Reads every case at several chunk sizes under the rule.
void ExpectLines(const std::vector<LineCase>& cases, LineEnds ends) {
  // A chunk of 1 puts the CR and the LF of every pair into separate reads. The largest size puts
  // no limit of its own on a read, so the reader gets as much as it asks for.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 1u << 20}) {
    for (const LineCase& c : cases) {
      ChunkSource source(c.data, chunk);
      ReadResult r = ReadAll(source, ends);
      EXPECT_EQ(r.lines, c.lines) << "chunk " << chunk << " data " << c.data.substr(0, 20);
      EXPECT_EQ(r.tail, c.tail) << "chunk " << chunk;
      EXPECT_FALSE(r.failed);
    }
  }
}

// The Windows rule: only a CR ends a line.
TEST(LineReader, LineEndsCtrlZAndLongLinesAtEveryChunking) {
  // Longer than the 255 bytes a line may have, so the cases show that the rest is dropped and the
  // next line still starts in the right place.
  const std::string longLine(300, 'x');
  ExpectLines(
      {
          {"", {}, ""},
          {"a", {"a"}, ""},
          {"a\r\nb\r\n", {"a", "b"}, ""},
          {"a\rb\r", {"a", "b"}, ""},
          {"a\nb\r\n", {"a\nb"}, ""},  // a lone LF stays in the line
          {"a\r\n\r\nb", {"a", "", "b"}, ""},
          {"a\r\r\n", {"a", ""}, ""},
          {"a\r\n\n", {"a", "\n"}, ""},
          {"a\x1a b\r\nc\r\n", {"a"}, "\x1a b\r\nc\r\n"},
          {"\x1a", {}, "\x1a"},
          {"a\r\n\x1a", {"a"}, "\x1a"},
          {"a\r\x1a\n", {"a"}, "\x1a\n"},
          {"bin\x01\xff\x80\r\n", {"bin\x01\xff\x80"}, ""},
          {longLine + "\r\nb", {std::string(255, 'x'), "b"}, ""},
      },
      LineEnds::kCarriageReturn);
  // The same long line in pieces of 5: the text handed out through Next's argument must be all 300
  // bytes, not the cut line.
  ChunkSource source(longLine + "\r\nb", 5);
  EXPECT_EQ(ReadAll(source).wholes, (std::vector<std::string>{longLine, "b"}));
}

// The Linux rule: a lone LF ends a line too, so files saved by Linux editors read as lines.
TEST(LineReader, ALoneLineFeedEndsALineUnderTheLinuxRule) {
  const std::string longLine(300, 'x');
  ExpectLines(
      {
          {"a\nb\n", {"a", "b"}, ""},
          {"a\r\nb\r\n", {"a", "b"}, ""},
          {"a\rb\r", {"a", "b"}, ""},
          {"a\nb", {"a", "b"}, ""},
          {"a\n\nb\n", {"a", "", "b"}, ""},
          {"a\n\r\nb", {"a", "", "b"}, ""},
          {"a\r\r\n", {"a", ""}, ""},
          {"a\r\n\n", {"a", ""}, ""},
          {"[sales]\nbob pw\n\x1ajunk\n", {"[sales]", "bob pw"}, "\x1ajunk\n"},
          {longLine + "\nb\n", {std::string(255, 'x'), "b"}, ""},
      },
      LineEnds::kCarriageReturnOrLineFeed);
  ChunkSource source(longLine + "\nb", 5);
  EXPECT_EQ(ReadAll(source, LineEnds::kCarriageReturnOrLineFeed).wholes,
            (std::vector<std::string>{longLine, "b"}));
  // Ties the test to a build whose native rule is the Linux one.
  EXPECT_EQ(kNativeLineEnds, LineEnds::kCarriageReturnOrLineFeed);
}

TEST(LineReader, RandomDataReadsTheSameAtEveryChunking) {
  // The fixed seed gives the same data in every run, so a failing round can be repeated.
  std::mt19937 rng(8);
  const char alphabet[] = {'a', ' ', '\t', '#', '[', ']', '\r', '\n', 26, '\xff'};
  for (int round = 0; round < 600; ++round) {
    const LineEnds ends = round % 2 ? LineEnds::kCarriageReturn : kNativeLineEnds;
    std::string data;
    const std::size_t size = rng() % 700;
    // About three bytes in four are 'x'. The rest are drawn evenly from the ten in the alphabet,
    // so a CR, an LF or a Ctrl-Z each turns up about once in 40 bytes.
    for (std::size_t i = 0; i < size; ++i)
      data += rng() % 4 ? 'x' : alphabet[rng() % sizeof alphabet];
    ChunkSource whole(data, 1u << 20);
    // There is no table of right answers here: the reading in large pieces is the measure for the
    // small ones.
    const ReadResult expected = ReadAll(whole, ends);
    for (std::size_t chunk : {1u, 2u, 5u, 64u}) {
      ChunkSource source(data, chunk);
      const ReadResult r = ReadAll(source, ends);
      ASSERT_EQ(r.lines, expected.lines) << "round " << round << " chunk " << chunk;
      ASSERT_EQ(r.wholes, expected.wholes) << "round " << round << " chunk " << chunk;
      ASSERT_EQ(r.tail, expected.tail) << "round " << round << " chunk " << chunk;
    }
    for (const std::string& line : expected.lines) ASSERT_LE(line.size(), 255u);
  }
}

TEST(LineReader, AReadErrorEndsTheDataAndIsRemembered) {
  // Chunks of 7 give "alpha\r\n", then "beta\r\ng", and the third read fails. The reader holds a
  // lone "g" at that moment.
  ChunkSource source("alpha\r\nbeta\r\ngamma\r\n", 7, /*failAt=*/2);
  ReadResult r = ReadAll(source);
  EXPECT_TRUE(r.failed);
  // "gamma" was cut short by the error: it must not come back as a line "g".
  EXPECT_EQ(r.lines, (std::vector<std::string>{"alpha", "beta", ""}));
}

// A tab becomes a blank, the text from "#" on is dropped, and what is left is cut to 255 bytes.
// Blanks before the comment stay, as in "bob pw ".
TEST(AccessLines, PrepareLine) {
  struct Case {
    std::string raw, prepared;
  } cases[] = {
      {"bob\tpw\tc:\\x=r", "bob pw c:\\x=r"},
      {"bob pw # note", "bob pw "},
      {"#only a comment", ""},
      {"[sales]#note", "[sales]"},
      {std::string(300, 'y'), std::string(255, 'y')},
      {std::string(10, 'y') + "#" + std::string(300, 'z'), std::string(10, 'y')},
  };
  for (const Case& c : cases) EXPECT_EQ(PrepareLine(c.raw).str(), c.prepared) << c.raw;
}

// The "[" must be the first byte and the "]" the last, and they must be two different bytes. One
// bracket is taken off each end, so "[[x]]" names the realm "[x]".
TEST(AccessLines, RealmHeaders) {
  struct Case {
    const char* prepared;
    bool header;
    const char* name;
  } cases[] = {
      {"[sales]", true, "sales"}, {"[]", true, ""},        {"[Big Sales]", true, "Big Sales"},
      {"[[x]]", true, "[x]"},     {"[sales] ", false, ""}, {" [sales]", false, ""},
      {"[", false, ""},           {"]", false, ""},        {"[sales", false, ""},
  };
  for (const Case& c : cases) {
    ShortString name = "unchanged";
    EXPECT_EQ(IsRealmHeader(c.prepared, &name), c.header) << c.prepared;
    // The name is checked for headers alone; the test sets no rule for what it holds after a
    // refusal.
    if (c.header) {
      EXPECT_EQ(name.str(), c.name) << c.prepared;
    }
  }
}

// Leading blanks and tabs are skipped, and a blank, a tab or "#" ends the word. Because a tab ends
// it, the user "b\tob" cannot match even its own text. Case is ignored for ASCII letters but not
// for bytes such as \xe4 and \xc4.
TEST(AccessLines, FirstWordIs) {
  struct Case {
    const char* line;
    const char* user;
    bool match;
  } cases[] = {
      {"bob pw", "bob", true},
      {"  BOB pw", "bob", true},
      {"\tbob\tpw", "bob", true},
      {"bob#comment", "bob", true},
      {"bob", "bob", true},
      {"bobby pw", "bob", false},
      {"bo", "bob", false},
      {"#bob", "bob", false},
      {"b\tob", "b\tob", false},
      {"\xc4rger x", "\xc4rger", true},
      {"\xe4rger x", "\xc4rger", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstWordIs(c.line, c.user), c.match) << c.line;
}

}  // namespace
}  // namespace v6tunnel::access_lines
