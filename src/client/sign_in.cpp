/*
 * Does the text work of the sign-in, each function from its arguments alone. The challenge taken
 * from the greeting goes with the password and a random byte into the digest of the sign-in line;
 * the server's answer is then either split into the tunnel's addresses or tested for being a
 * temporary refusal.
 */
#include "client/sign_in.h"

#include "crypto/md5.h"
#include "util/hex.h"
#include "util/strstuff.h"

namespace v6tunnel {

std::uint32_t TimeOfDaySeed(const platform::UtcTime& time) noexcept {
  const std::uint32_t seconds =
      (static_cast<std::uint32_t>(time.hour) * 60u + static_cast<std::uint32_t>(time.minute)) *
          60u +
      static_cast<std::uint32_t>(time.second);
  // 01:02:03.004 gives 3723 * 1000 + 4 = 3723004; the last millisecond of a day gives 86399999,
  // well within 32 bits.
  return seconds * 1000u + static_cast<std::uint32_t>(time.millisecond);
}

ShortString ChallengeOf(const ShortString& greeting) noexcept {
  ShortString rest = greeting;
  ShortString word;
  TakeWord(rest, word);  // "+OK"
  TakeWord(rest, word);
  return word;
}

ShortString SignInLine(const ShortString& username, const ShortString& password,
                       const ShortString& challenge, std::uint8_t r) noexcept {
  ShortString input;
  // The digest depends on this order: the byte, the password, the challenge.
  input.Append(static_cast<char>(r));
  input.Append(password.view());
  input.Append(challenge.view());
  ShortString line("tunnel ");
  line.Append(username.view());
  line.Append(' ');
  // The byte goes in hex ahead of the digest, since the digest cannot be recomputed without it.
  line.Append(Hex2(r).view());
  line.Append(MD5Hex(input).view());
  line.Append(" host");
  return line;
}

TTunnelAddresses ParseTunnelReply(const ShortString& reply) noexcept {
  TTunnelAddresses a;
  ShortString rest = reply;
  ShortString word;
  // The words are taken strictly by position, so the order of these calls is the order of the
  // reply: IPv4 before IPv6, local before remote.
  TakeWord(rest, word);  // "+OK"
  TakeWord(rest, word);
  a.localV4 = TextToIPv4(word);
  TakeWord(rest, word);
  a.remoteV4 = TextToIPv4(word);
  TakeWord(rest, word);
  TextToIPv6(word, a.localV6.bytes);
  TakeWord(rest, word);
  TextToIPv6(word, a.remoteV6.bytes);
  return a;
}

ShortString TunnelText(const IPv6Address& localV6, const IPv6Address& remoteV6) noexcept {
  ShortString text("Tunnel: ");
  text.Append(IPv6ToText(localV6.bytes).view());
  text.Append(' ');
  text.Append(IPv6ToText(remoteV6.bytes).view());
  return text;
}

bool IsTemporaryRefusal(std::string_view line, int& seconds) noexcept {
  seconds = 0;
  if (line.substr(0, 5) != "-ERR ") return false;
  constexpr std::string_view kLater = "try again later.", kIn = "try again in ", kUnit = " s.";
  if (line.size() >= kLater.size() && line.substr(line.size() - kLater.size()) == kLater)
    return true;
  const std::size_t at = line.rfind(kIn);
  if (at == std::string_view::npos || line.size() < kUnit.size() ||
      line.substr(line.size() - kUnit.size()) != kUnit)
    return false;
  // The text between the two phrases: "30" in "try again in 30 s.". In "try again in s." they
  // share a space, the length wraps round and the result is "s.", which the digit test refuses.
  const std::string_view digits =
      line.substr(at + kIn.size(), line.size() - kUnit.size() - at - kIn.size());
  // Five digits at most keep the number below 100000, so it cannot overflow.
  if (digits.empty() || digits.size() > 5) return false;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  seconds = n;
  return true;
}

}  // namespace v6tunnel
