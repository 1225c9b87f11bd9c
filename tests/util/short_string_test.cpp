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
  ShortString t = ShortString(std::string(200, 'x')) + std::string(100, 'y');
  EXPECT_EQ(t.size(), 255u);
}

TEST(ShortStringTest, CutsAtStatedCapacity) {
  ShortString s;
  s.Assign("hello world", 5);
  EXPECT_EQ(s, "hello");
  s.Append(" there", 8);
  EXPECT_EQ(s, "hello th");
}

TEST(ShortStringTest, KeepsInnerZeroBytes) {
  ShortString s(std::string_view("a\0b", 3));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.Byte(1), 0);
}

}  // namespace
}  // namespace v6tunnel
