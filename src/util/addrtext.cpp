#include "util/addrtext.h"

#include <cstring>
#include <string_view>

#include "util/strstuff.h"

namespace v6tunnel {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

bool IsDecimal(char c) noexcept { return c >= '0' && c <= '9'; }

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a run of hexadecimal digits at s[p]; an empty run gives 0, longer runs keep the last four.
std::uint16_t ReadGroup(std::string_view s, std::size_t& p) noexcept {
  std::uint32_t value = 0;
  for (int d; p < s.size() && (d = HexValue(s[p])) >= 0; ++p)
    value = ((value << 4) | static_cast<std::uint32_t>(d)) & 0xFFFFu;
  return static_cast<std::uint16_t>(value);
}

void PutGroup(std::uint8_t address[16], int index, std::uint16_t value) noexcept {
  address[2 * index] = static_cast<std::uint8_t>(value >> 8);
  address[2 * index + 1] = static_cast<std::uint8_t>(value);
}

std::uint16_t GetGroup(const std::uint8_t address[16], int index) noexcept {
  return static_cast<std::uint16_t>(address[2 * index] << 8 | address[2 * index + 1]);
}

void AppendGroup(ShortString& out, std::uint16_t value) noexcept {
  char buf[4];
  int n = 0;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (value >> shift) & 0xF;
    if (digit != 0 || n != 0 || shift == 0) buf[n++] = kDigits[digit];
  }
  out.Append(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace

IPv4Value TextToIPv4(const ShortString& text) noexcept {
  std::uint8_t bytes[4] = {0, 0, 0, 0};
  std::string_view s = text.view();
  if (!s.empty() && IsDecimal(s[0])) {
    std::size_t p = 0;
    for (int n = 0; n < 4;) {
      std::uint8_t value = 0;  // the number modulo 256
      for (; p < s.size() && IsDecimal(s[p]); ++p)
        value = static_cast<std::uint8_t>(value * 10 + (s[p] - '0'));
      bytes[n++] = value;
      if (n == 4 || p >= s.size() || s[p] != '.') break;
      ++p;
    }
  }
  IPv4Value result;
  std::memcpy(&result, bytes, 4);
  return result;
}

ShortString IPv4ToText(IPv4Value address) noexcept {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  ShortString out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += IntToText(bytes[i]);
  }
  return out;
}

ShortString IPv6ToText(const std::uint8_t address[16]) noexcept {
  // Tail form: ::a.b.c.d and ::FFFF:a.b.c.d, but never :: or ::1.
  bool tail = false;
  if (std::memcmp(address, "\0\0\0\0\0\0\0\0\0\0", 10) == 0) {
    std::uint16_t g6 = GetGroup(address, 5);
    bool low_special = std::memcmp(address + 12, "\0\0\0", 3) == 0 && address[15] <= 1;
    tail = (g6 == 0 || g6 == 0xFFFF) && !low_special;
  }
  const int groups = tail ? 6 : 8;

  // The longest run of zero groups, the leftmost among equals; a single zero group counts.
  int run_start = -1, run_len = 0;
  for (int i = 0; i < groups;) {
    if (GetGroup(address, i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < groups && GetGroup(address, j) == 0) ++j;
    if (j - i > run_len) {
      run_start = i;
      run_len = j - i;
    }
    i = j;
  }

  ShortString out;
  for (int i = 0; i < groups; ++i) {
    if (i == run_start) {
      out += "::";
      i += run_len - 1;
      continue;
    }
    if (i != 0 && i != run_start + run_len) out += ':';
    AppendGroup(out, GetGroup(address, i));
  }
  if (tail) {
    if (out.empty() || out[out.size() - 1] != ':') out += ':';
    IPv4Value v4;
    std::memcpy(&v4, address + 12, 4);
    out += IPv4ToText(v4);
  }
  return out;
}

void TextToIPv6(const ShortString& text, std::uint8_t address[16]) noexcept {
  std::memset(address, 0, 16);
  std::string_view s = text.view();

  // A "." anywhere makes a dotted tail: the last byte and the run of digits and dots before it.
  int limit = 8;
  if (s.find('.') != std::string_view::npos) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (IsDecimal(s[start - 1]) || s[start - 1] == '.')) --start;
    IPv4Value v4 = TextToIPv4(ShortString(s.substr(start)));
    std::memcpy(address + 12, &v4, 4);
    s = s.substr(0, start);
    limit = 6;
  }

  auto at = [&s](std::size_t p) { return p < s.size() ? s[p] : '\0'; };
  std::size_t p = 0;
  int before = 0;  // groups read before "::"
  do {
    if (at(p) != ':') PutGroup(address, before++, ReadGroup(s, p));
    if (at(p) == ':') ++p;
  } while (HexValue(at(p)) >= 0 && before < limit);

  if (at(p) != ':' || before >= limit) return;
  ++p;
  // Groups after "::" are right-aligned against the last group. They fill at most the groups
  // that those before "::" left free; further groups end the reading.
  int after = 0;
  while (HexValue(at(p)) >= 0 && before + after < limit) {
    std::uint16_t group = ReadGroup(s, p);
    int first = limit - after;  // index where the groups read so far begin
    std::memmove(address + 2 * (first - 1), address + 2 * first,
                 2 * static_cast<std::size_t>(after));
    ++after;
    PutGroup(address, limit - 1, group);
    if (at(p) == ':') ++p;
  }
}

}  // namespace v6tunnel
