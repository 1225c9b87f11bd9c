/*
 * Turns the server's greeting and sign-in reply, together with the user's setting, into one
 * decision: UDP or 6in4. The session takes the port from the greeting with UdpOfferOf, then the
 * token from the reply with UdpTokenOf, and hands both results to ChooseTransport, which also
 * words the reason for the log. The functions share no state, and malformed input gives 0, false
 * or a default rather than an exception. WithTokenHidden prepares the same reply for display.
 */
#include "client/transport.h"

#include "util/strstuff.h"

namespace v6tunnel {
namespace {

constexpr std::string_view kUdpWord = "udp=";
constexpr std::string_view kTokenWord = "token=";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerChar(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a word shorter than the prefix compares unequal
  // instead of reading past it.
  return text.substr(0, prefix.size()) == prefix;
}

// The words after the first `skip` ones.
ShortString WordsAfter(const ShortString& line, int skip) {
  ShortString rest = line;
  ShortString word;
  for (int i = 0; i < skip; ++i) TakeWord(rest, word);
  return rest;
}

bool ReadToken(std::string_view word, std::uint8_t token[kUdpTokenLen]) {
  if (!StartsWith(word, kTokenWord)) return false;
  word.remove_prefix(kTokenWord.size());
  if (word.size() != 2 * kUdpTokenLen) return false;
  // Decoded into a local array first, so a bad digit halfway leaves the caller's token untouched.
  std::uint8_t out[kUdpTokenLen];
  for (std::size_t i = 0; i < kUdpTokenLen; ++i) {
    const int hi = HexValue(word[2 * i]), lo = HexValue(word[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "a5" gives 10 and 5, so 10 * 16 + 5 = 165.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  for (std::size_t i = 0; i < kUdpTokenLen; ++i) token[i] = out[i];
  return true;
}

}  // namespace

TTransportSettingRead ParseTransportSetting(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string lower;
  for (char c : text) lower += LowerChar(c);
  if (lower.empty() || lower == "auto") return {TTransportSetting::tsAuto, true};
  if (lower == "6in4") return {TTransportSetting::ts6in4, true};
  if (lower == "udp") return {TTransportSetting::tsUdp, true};
  // The false lets the caller tell this fallback from a real "auto" and report it.
  return {TTransportSetting::tsAuto, false};
}

const char* TransportSettingName(TTransportSetting setting) {
  switch (setting) {
    case TTransportSetting::ts6in4:
      return "6in4";
    case TTransportSetting::tsUdp:
      return "udp";
    case TTransportSetting::tsAuto:
      break;
  }
  return "auto";
}

std::uint16_t UdpOfferOf(const ShortString& greeting) {
  ShortString rest = WordsAfter(greeting, 2);  // "+OK" and the challenge
  ShortString word;
  // An empty word means the line is used up and ends the loop; a malformed offer only moves the
  // search on to the next word.
  for (TakeWord(rest, word); !word.empty(); TakeWord(rest, word)) {
    std::string_view w = word.view();
    if (!StartsWith(w, kUdpWord)) continue;
    w.remove_prefix(kUdpWord.size());
    // At most five digits keep the sum far below the 32-bit limit: 99999 is the largest, and the
    // range test then drops it.
    if (w.empty() || w.size() > 5) continue;
    std::uint32_t port = 0;
    bool digits = true;
    for (char c : w) {
      if (c < '0' || c > '9') digits = false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (digits && port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  return 0;
}

bool UdpTokenOf(const ShortString& reply, std::uint8_t token[kUdpTokenLen]) {
  ShortString rest = WordsAfter(reply, 5);  // "+OK" and the four addresses
  ShortString word;
  for (TakeWord(rest, word); !word.empty(); TakeWord(rest, word)) {
    if (ReadToken(word.view(), token)) return true;
  }
  return false;
}

ShortString WithTokenHidden(const ShortString& reply) {
  // Rebuilt from the original bytes so that the blanks stay as they were.
  const std::string_view text = reply.view();
  std::string out;
  std::size_t pos = 0;
  int wordIndex = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      out += ' ';
      ++pos;
      continue;
    }
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    ++wordIndex;
    // The count matches UdpTokenOf, which skips five words. Only the prefix is tested, so a token
    // of the wrong length is hidden too.
    if (wordIndex > 5 && StartsWith(word, kTokenWord)) {
      out += kTokenWord;
      out += "(hidden)";
    } else {
      out += word;
    }
    pos = end;
  }
  return ShortString(out);
}

TTransportChoice ChooseTransport(TTransportSetting setting, std::uint16_t offeredPort,
                                 bool haveToken, bool natBetween) {
  if (setting == TTransportSetting::ts6in4) return {false, "6in4 (transport=6in4)"};
  if (offeredPort == 0) {
    return {false, setting == TTransportSetting::tsUdp
                       ? "6in4: transport=udp, but the server offered no UDP transport"
                       : "6in4 (the server offered no UDP transport)"};
  }
  // A port was offered if we get here. Without a token even a setting of udp falls back to 6in4.
  if (!haveToken) return {false, "6in4: the server offered UDP but sent no valid token"};
  if (setting == TTransportSetting::tsUdp) return {true, "UDP (transport=udp)"};
  if (natBetween)
    return {true, "UDP (transport=auto: a NAT is between, the server saw another address)"};
  return {false, "6in4 (transport=auto: no NAT between, the server saw this host's address)"};
}

}  // namespace v6tunnel
