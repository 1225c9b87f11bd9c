// The sign-in dialogue's pure steps: the random byte, the challenge, the sign-in line, the
// addresses of the server's reply and the tunnel text.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/time.h"
#include "util/addrtext.h"
#include "util/short_string.h"

namespace v6tunnel {

// The run-time generator: seed := seed * 134775813 + 1; a byte is the new seed's top 8 bits.
class TRandomGen {
 public:
  void Seed(std::uint32_t seed) noexcept { seed_ = seed; }
  std::uint32_t CurrentSeed() const noexcept { return seed_; }
  std::uint8_t NextByte() noexcept {
    seed_ = seed_ * 134775813u + 1u;
    return static_cast<std::uint8_t>(seed_ >> 24);
  }

 private:
  std::uint32_t seed_ = 0;
};

// Milliseconds since midnight UTC, the generator's seed at every click.
std::uint32_t TimeOfDaySeed(const platform::UtcTime& time) noexcept;

// The second word of a greeting (empty when there is none).
ShortString ChallengeOf(const ShortString& greeting) noexcept;

// "tunnel <user> <Hex2 r><MD5Hex(r + password + challenge)> host", cut at 255 bytes.
ShortString SignInLine(const ShortString& username, const ShortString& password,
                       const ShortString& challenge, std::uint8_t r) noexcept;

struct TTunnelAddresses {
  IPv4Value localV4 = 0, remoteV4 = 0;
  IPv6Address localV6{}, remoteV6{};
};

// Words 2 to 5 of a "+OK" sign-in reply; missing or malformed words convert as they come.
TTunnelAddresses ParseTunnelReply(const ShortString& reply) noexcept;

// "Tunnel: <local IPv6> <remote IPv6>".
ShortString TunnelText(const IPv6Address& localV6, const IPv6Address& remoteV6) noexcept;

// Whether a server's "-ERR" line is a temporary refusal: it ends in "try again later." or in
// "try again in N s." (`seconds` is N, 0 when none is given).
bool IsTemporaryRefusal(std::string_view line, int& seconds) noexcept;

}  // namespace v6tunnel
