/*
 * Takes the routed prefix through the sign-in: finds the offer in the greeting, adds the request
 * to the sign-in line and reads the prefix from the reply. Two separate judgments follow, one
 * against the tunnel's ends and one against the host's networks; both return an empty string for
 * acceptance and the reason otherwise. They rely on what the reading step ensures: a length of 1
 * to 128 and no bits set beyond it.
 */
#include "client/routed_prefix.h"

#include <algorithm>

#include "util/strstuff.h"

namespace v6tunnel {
namespace {

constexpr std::string_view kPrefixWord = "prefix";

// Whether a and b agree in their first `bits` bits.
bool SameBits(const std::uint8_t* a, const std::uint8_t* b, int bits) {
  // Bits count from the top of byte 0, so bit 10 is mask 0x20 of byte 1. With no bits to compare
  // the answer is true.
  for (int bit = 0; bit < bits; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

bool Inside(const IPv6Address& addr, const TRoutedPrefix& p) {
  return SameBits(addr.bytes, p.prefix.bytes, p.length);
}

// IPv6 text in its plain form: hex digits and colons, one "::" at most, 2 to 39 bytes.
bool PlainIPv6Text(std::string_view text) {
  // 39 bytes is the longest full form: eight groups of four digits and seven colons.
  if (text.size() < 2 || text.size() > 39 || text.find(':') == std::string_view::npos) return false;
  for (char c : text) {
    const char l = LowerChar(c);
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || l == ':')) return false;
  }
  const std::size_t dbl = text.find("::");
  // Searching from one byte further on makes ":::" count as a second "::", so it is refused too.
  return dbl == std::string_view::npos || text.find("::", dbl + 1) == std::string_view::npos;
}

bool ReadPrefix(std::string_view word, TRoutedPrefix& out) {
  if (word.substr(0, kPrefixWord.size() + 1) != "prefix=") return false;
  word.remove_prefix(kPrefixWord.size() + 1);
  const std::size_t slash = word.find('/');
  IPv6Address address;
  if (slash == std::string_view::npos || !ParseIPv6Text(word.substr(0, slash), address))
    return false;
  std::string_view len = word.substr(slash + 1);
  // Three digits are enough for 128 and keep the sum below from overflowing.
  if (len.empty() || len.size() > 3) return false;
  int length = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + (c - '0');
  }
  // A length of 0 means "none" in TRoutedPrefix, so "/0" cannot be taken as a prefix.
  if (length < 1 || length > 128) return false;
  TRoutedPrefix p;
  p.prefix = address;
  // Clears the bits beyond the length: for /60 the low four bits of byte 7 and all of bytes 8 to
  // 15. The comparisons elsewhere count on this.
  for (int bit = length; bit < 128; ++bit)
    p.prefix.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  p.length = length;
  // Written only once the whole word has passed, so a malformed word leaves the caller's prefix as
  // it was.
  out = p;
  return true;
}

}  // namespace

bool ParseIPv6Text(std::string_view text, IPv6Address& address) {
  if (!PlainIPv6Text(text)) return false;
  // Eight groups of at most four digits, fewer only around the "::".
  int groups = 0, digits = 0;
  // Runs one step past the last character, so that the end of the text closes the last group as a
  // colon does.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':') {
      if (++digits > 4) return false;
      continue;
    }
    if (digits) ++groups;
    digits = 0;
  }
  const bool elided = text.find("::") != std::string_view::npos;
  // The "::" stands for at least one group, which leaves at most seven written out; without it all
  // eight must be there.
  if (elided ? groups > 7 : groups != 8) return false;
  if ((text.front() == ':' && text.substr(0, 2) != "::") ||
      (text.back() == ':' && text.substr(text.size() - 2) != "::"))
    return false;
  TextToIPv6(ShortString(text), address.bytes);
  return true;
}

std::string TRoutedPrefix::Text() const {
  return IPv6ToText(prefix.bytes).str() + "/" + std::to_string(length);
}

bool PrefixOfferOf(const ShortString& greeting) {
  ShortString rest = greeting, word;
  TakeWord(rest, word);  // "+OK"
  TakeWord(rest, word);  // the challenge
  for (TakeWord(rest, word); !word.empty(); TakeWord(rest, word))
    if (word.view() == kPrefixWord) return true;
  return false;
}

ShortString AskForPrefix(const ShortString& signInLine) {
  // The 1 is the space: a line of up to 248 bytes still takes the word, as 248 + 1 + 6 = 255.
  if (signInLine.size() + 1 + kPrefixWord.size() > 255) return signInLine;
  ShortString line = signInLine;
  line += " ";
  line += kPrefixWord;
  return line;
}

bool RoutedPrefixOf(const ShortString& reply, TRoutedPrefix& prefix) {
  ShortString rest = reply, word;
  // Skips "+OK" and the four tunnel addresses.
  for (int i = 0; i < 5; ++i) TakeWord(rest, word);
  for (TakeWord(rest, word); !word.empty(); TakeWord(rest, word))
    if (ReadPrefix(word.view(), prefix)) return true;
  return false;
}

std::string JudgeRoutedPrefix(const TRoutedPrefix& p, const IPv6Address& localV6,
                              const IPv6Address& remoteV6) {
  const std::uint8_t first = p.prefix.bytes[0];
  // The length tests keep out prefixes wider than the range itself: fc00::/6 starts with 0xFC but
  // would also cover 0xFE and 0xFF.
  const bool global = p.length >= 3 && (first & 0xE0) == 0x20;
  const bool uniqueLocal = p.length >= 7 && (first & 0xFE) == 0xFC;
  if (!global && !uniqueLocal) return "not a global or unique local prefix";
  if (p.length > 64) return "longer than /64, too small for a network of hosts";
  if (Inside(localV6, p) || Inside(remoteV6, p)) return "it holds the tunnel's own addresses";
  return "";
}

std::string RoutedPrefixClash(const TRoutedPrefix& p, const platform::HostNetworks& host) {
  // What router mode makes of the prefix itself (left by a run that was killed) is no clash:
  // the address <prefix>::1 and the networks of the first /64 and of the whole prefix.
  IPv6Address own = p.prefix;
  own.bytes[15] = 1;
  // For 2001:db8:1::/48 this excuses 2001:db8:1::/64 and the /48 itself, while 2001:db8:1:5::/64
  // remains a clash.
  auto routerModes = [&](const std::uint8_t* network, int length) {
    return (length == 64 || length == p.length) && SameBits(network, p.prefix.bytes, 64) &&
           SameBits(network, p.prefix.bytes, length);
  };
  for (const auto& a : host.addresses6)
    if (SameBits(a.data(), p.prefix.bytes, p.length) && !SameBits(a.data(), own.bytes, 128))
      return "it holds this host's address " + IPv6ToText(a.data()).str();
  // Comparing only the shorter of the two lengths finds an overlap both ways: a host network that
  // holds the prefix and one that lies inside it. Length 0, the default route, would overlap
  // everything and is passed over.
  for (const auto& n : host.prefixes6)
    if (n.length > 0 && SameBits(n.network.data(), p.prefix.bytes, std::min(n.length, p.length)) &&
        !routerModes(n.network.data(), n.length))
      return "it overlaps this host's network " + IPv6ToText(n.network.data()).str() + "/" +
             std::to_string(n.length);
  return "";
}

}  // namespace v6tunnel
