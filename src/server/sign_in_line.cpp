/*
 * Reads the sign-in line a client sends and makes names from the network fit to print. ParseSignIn
 * takes the line word by word and turns the hexadecimal proof into one random byte and 16 response
 * bytes. LogSafe is separate and relies on PrintableUtf8 to decide which bytes above ASCII stay.
 */
#include "server/sign_in_line.h"

#include "util/strstuff.h"

namespace v6tunnel {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `i` of a code point from U+00A0 on (so no
// C1 control), or 0.
std::size_t PrintableUtf8(const ShortString& text, std::size_t i) {
  std::uint8_t b = text.Byte(i);
  std::size_t len;
  std::uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    std::uint8_t c = text.Byte(i + k);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The least value for each length rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  // Surrogates are not valid in UTF-8 either.
  static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return cp >= 0xA0 ? len : 0;
}

}  // namespace

// Fields are filled as the words are read, so signIn is meaningful only when this returns true.
bool ParseSignIn(const ShortString& line, TSignIn& signIn) {
  ShortString rest = line, word, proof, tail;
  TakeWord(rest, word);
  if (word.view() != "tunnel") return false;
  TakeWord(rest, signIn.user);
  TakeWord(rest, proof);
  TakeWord(rest, tail);
  if (signIn.user.empty() || tail.view() != "host") return false;
  TakeWord(rest, tail);
  signIn.wantsPrefix = tail.view() == "prefix";
  if ((!tail.empty() && !signIn.wantsPrefix) || !FirstWord(rest).empty()) return false;
  // 34 digits make 17 bytes; checking the length first keeps the indexes below in range.
  if (proof.size() != 34) return false;
  std::uint8_t bytes[17];
  for (int i = 0; i < 17; ++i) {
    int hi = HexDigit(proof[2 * i]), lo = HexDigit(proof[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  signIn.ident = bytes[0];
  // The length is given because a digest may contain zero bytes.
  signIn.response.Assign(std::string_view(reinterpret_cast<const char*>(bytes + 1), 16));
  return true;
}

ShortString LogSafe(const ShortString& text) {
  ShortString out = text;
  for (std::size_t i = 0; i < out.size();) {
    std::uint8_t b = out.Byte(i);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
    } else if (std::size_t len = b >= 0x80 ? PrintableUtf8(out, i) : 0) {
      i += len;
    } else {
      out[i++] = '?';
    }
  }
  return out;
}

}  // namespace v6tunnel
