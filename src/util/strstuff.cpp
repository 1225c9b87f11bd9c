/*
 * Cuts words off short strings and converts numbers to and from text. The word functions share two
 * scanners whose index stops at the text's size, so empty or all-space text gives empty results.
 * Results are copies, which lets the functions that change their argument do so afterwards.
 */
#include "util/strstuff.h"

namespace v6tunnel {
namespace {
std::size_t SkipSpaces(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}
std::size_t SkipWord(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && s[i] != ' ') ++i;
  return i;
}
int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

ShortString FirstWord(const ShortString& text) noexcept {
  std::string_view s = text.view();
  std::size_t start = SkipSpaces(s, 0);
  return ShortString(s.substr(start, SkipWord(s, start) - start));
}

ShortString AfterFirstWord(const ShortString& text) noexcept {
  std::string_view s = text.view();
  std::size_t i = SkipSpaces(s, SkipWord(s, SkipSpaces(s, 0)));
  return ShortString(s.substr(i));
}

void TakeWord(ShortString& text, ShortString& word) noexcept {
  // Both parts are read from the old text before it is overwritten.
  ShortString rest = AfterFirstWord(text);
  word = FirstWord(text);
  text = rest;
}

ShortString SplitAt(ShortString& text, char separator) noexcept {
  std::string_view s = text.view();
  std::size_t pos = s.find(separator);
  if (pos == std::string_view::npos) {
    ShortString all = text;
    text.clear();
    return all;
  }
  // Copied before the erase, because s views the bytes that Erase moves. "a,b" split at ','
  // returns "a" and leaves "b".
  ShortString before(s.substr(0, pos));
  text.Erase(0, pos + 1);
  return before;
}

ShortString LowerStr(const ShortString& text) noexcept {
  ShortString out = text;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = LowerChar(out[i]);
  return out;
}

ShortString IntToText(std::int32_t value) noexcept {
  // The longest result, "-2147483648", takes 11 bytes.
  char buf[12];
  std::size_t pos = sizeof buf;
  // Negated as unsigned, since the magnitude of the lowest value, 2147483648, does not fit a
  // signed 32-bit number.
  std::uint32_t mag = value < 0 ? 0u - static_cast<std::uint32_t>(value)
                                : static_cast<std::uint32_t>(value);
  // The body runs once even for 0, which gives "0".
  do {
    buf[--pos] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  if (value < 0) buf[--pos] = '-';
  return ShortString(std::string_view(buf + pos, sizeof buf - pos));
}

std::int32_t TextToInt(const ShortString& text) noexcept {
  std::string_view s = text.view();
  std::size_t i = SkipSpaces(s, 0);
  std::uint32_t value = 0;
  bool negative = false;
  bool any = false;
  if (i < s.size() && s[i] == '$') {
    ++i;
    for (int d; i < s.size() && (d = HexDigit(s[i])) >= 0; ++i, any = true)
      value = value * 16u + static_cast<std::uint32_t>(d);
  } else {
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, any = true)
      value = value * 10u + static_cast<std::uint32_t>(s[i] - '0');
  }
  // The sign counts only when the digits reach the end of the text: "-12" gives -12, but "-12x"
  // and "-12 " give 12.
  if (any && i == s.size() && negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

}  // namespace v6tunnel
