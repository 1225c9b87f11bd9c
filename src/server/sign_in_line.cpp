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

}  // namespace

bool ParseSignIn(const ShortString& line, TSignIn& signIn) {
  ShortString rest = line, word, proof, tail;
  TakeWord(rest, word);
  if (word.view() != "tunnel") return false;
  TakeWord(rest, signIn.user);
  TakeWord(rest, proof);
  TakeWord(rest, tail);
  if (signIn.user.empty() || tail.view() != "host" || !FirstWord(rest).empty()) return false;
  if (proof.size() != 34) return false;
  std::uint8_t bytes[17];
  for (int i = 0; i < 17; ++i) {
    int hi = HexDigit(proof[2 * i]), lo = HexDigit(proof[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  signIn.ident = bytes[0];
  signIn.response.Assign(std::string_view(reinterpret_cast<const char*>(bytes + 1), 16));
  return true;
}

ShortString LogSafe(const ShortString& text) {
  ShortString out = text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint8_t b = out.Byte(i);
    if (b < 0x20 || b == 0x7F) out[i] = '?';
  }
  return out;
}

}  // namespace v6tunnel
