/*
 * Exercises a string that holds at most 255 bytes and cuts longer text silently instead of
 * failing. The tests drive construction, assignment, appending and the join operators past that
 * limit, then check that edits clamp to the text present. Length is tracked apart from the
 * content, so zero bytes may sit inside, while c_str() still ends in a terminator.
 */
#include "util/short_string.h"

#include <gtest/gtest.h>

#include <string>

namespace v6tunnel {
namespace {

TEST(ShortStringTest, CutsEveryJoinAt255) {
  ShortString s(std::string(300, 'a'));
  EXPECT_EQ(s.size(), 255u);
  s = "abc";
  s += std::string(260, 'b');
  EXPECT_EQ(s.size(), 255u);
  EXPECT_EQ(s.view().substr(0, 4), "abcb");
  // The left side already holds 200 bytes, so only 55 of the 100 added ones fit.
  ShortString t = ShortString(std::string(200, 'x')) + std::string(100, 'y');
  EXPECT_EQ(t.size(), 255u);
}

TEST(ShortStringTest, CutsAtStatedCapacity) {
  ShortString s;
  s.Assign("hello world", 5);
  EXPECT_EQ(s, "hello");
  // The capacity bounds the whole result, not the added part: five bytes are there already, so
  // only three more go in.
  s.Append(" there", 8);
  EXPECT_EQ(s, "hello th");
}

TEST(ShortStringTest, KeepsInnerZeroBytes) {
  // The explicit length matters: a view built from the bare literal would stop at the first zero
  // byte.
  ShortString s(std::string_view("a\0b", 3));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.Byte(1), 0);
}

const std::string k300(300, 'x');

TEST(ShortStringTest, AssignAndAppendCutSilently) {
  struct Case {
    const char* name;
    std::size_t initial;  // length of the text before the append
    std::size_t added;
    std::size_t capacity;
    std::size_t want;
  } cases[] = {
      {"fits", 10, 10, 255, 20},
      {"exactly full", 200, 55, 255, 255},
      {"cut at 255", 200, 100, 255, 255},
      {"capacity above 255 is 255", 200, 100, 1000, 255},
      {"cut at a stated capacity", 3, 10, 8, 8},
      {"already past the capacity", 20, 5, 8, 20},
      {"empty append", 5, 0, 255, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortString s(std::string(c.initial, 'a'));
    // A capacity below the current length adds nothing and does not shorten the text: 20 bytes
    // with capacity 8 stay 20. One above 255 counts as 255.
    s.Append(std::string(c.added, 'b'), c.capacity);
    ASSERT_EQ(s.size(), c.want);
    EXPECT_EQ(s.c_str()[s.size()], '\0');
    EXPECT_EQ(s.view(),
              (std::string(c.initial, 'a') + std::string(c.added, 'b')).substr(0, c.want));
  }

  ShortString s(k300);
  EXPECT_EQ(s.size(), 255u);
  s.Assign("abcdef", 4);
  EXPECT_EQ(s, "abcd");
  s.Assign(k300, 999);
  EXPECT_EQ(s.size(), 255u);
  // A null pointer builds an empty string.
  EXPECT_EQ(ShortString(static_cast<const char*>(nullptr)), "");
}

TEST(ShortStringTest, JoinOperatorsCutAt255) {
  ShortString a(std::string(250, 'a'));
  EXPECT_EQ((a + "0123456789").size(), 255u);
  EXPECT_EQ((a + ShortString("0123456789")).size(), 255u);
  EXPECT_EQ((a + std::string_view("0123456789")).view().substr(250), "01234");
  ShortString full(k300);
  // On a full string each kind of append must leave the content untouched, the single-character
  // ones included.
  full += 'z';
  full += "more";
  full.push_back('q');
  EXPECT_EQ(full.view(), k300.substr(0, 255));
  ShortString b("ab");
  b += "cd";
  b += ShortString("ef");
  b += 'g';
  EXPECT_EQ(b + 'h', "abcdefgh");
}

TEST(ShortStringTest, AppendsItself) {
  ShortString s("abc");
  // The argument views the string being changed, so the append must not be misled by its own
  // writes or by the growing length.
  s.Append(s.view());
  EXPECT_EQ(s, "abcabc");
  ShortString big(std::string(200, 'x'));
  big.Append(big.view());
  EXPECT_EQ(big.view(), std::string(255, 'x'));
  // Source and destination overlap here: the last four bytes of "abcabc" move to the front.
  s.Assign(s.view().substr(2));
  EXPECT_EQ(s, "cabc");
}

TEST(ShortStringTest, EditsClampToTheText) {
  struct Case {
    const char* name;
    std::size_t pos, count;
    const char* want;
  } erase[] = {
      {"middle", 2, 3,
       "ab"
       "fgh"},
      {"to the end", 5, 255, "abcde"},
      {"count past the end", 6, 100, "abcdef"},
      {"at the end", 8, 1, "abcdefgh"},
      {"past the end", 20, 1, "abcdefgh"},
      {"nothing", 3, 0, "abcdefgh"},
      {"everything", 0, 8, ""},
  };
  for (const auto& c : erase) {
    SCOPED_TRACE(c.name);
    ShortString s("abcdefgh");
    // A count reaching past the end removes only what is there, and a position at or past the end
    // removes nothing. Position 2 with count 3 takes out "cde".
    s.Erase(c.pos, c.count);
    EXPECT_EQ(s, c.want);
    EXPECT_EQ(s.c_str()[s.size()], '\0');
  }
  ShortString s("abcdef");
  s.Truncate(10);
  EXPECT_EQ(s, "abcdef");
  s.Truncate(3);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(s.c_str()[3], '\0');
  EXPECT_EQ(ShortString("abcdef").Sub(2, 3), "cde");
  EXPECT_EQ(ShortString("abcdef").Sub(4), "ef");
  EXPECT_EQ(ShortString("abcdef").Sub(4, 100), "ef");
  EXPECT_EQ(ShortString("abcdef").Sub(6), "");
  // A start past the end yields an empty string, where std::string::substr would throw.
  EXPECT_EQ(ShortString("abcdef").Sub(100, 2), "");
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.c_str(), "");
}

TEST(ShortStringTest, HoldsAnyByte) {
  const char raw[] = {'a', '\0', 'b', static_cast<char>(0xFF)};
  ShortString s(std::string_view(raw, 4));
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.Byte(1), 0);
  // Byte gives the unsigned value; a signed char would compare as -1.
  EXPECT_EQ(s.Byte(3), 0xFF);
  EXPECT_EQ(s.str(), std::string(raw, 4));
  // Comparison covers the full length. One that stopped at the zero byte would call these equal.
  EXPECT_NE(s, "a");
  EXPECT_EQ(ShortString(), "");
  EXPECT_TRUE(ShortString("x") == std::string_view("x"));
  EXPECT_FALSE(ShortString("x") == ShortString("X"));
}

}  // namespace
}  // namespace v6tunnel
