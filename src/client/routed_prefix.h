// The routed prefix agreed with our own server, in words other servers do not send: "prefix"
// after the greeting's challenge offers one, the word "prefix" after the sign-in's "host" asks
// for it, and "prefix=<address>/<length>" after the reply's fifth word gives it. Malformed
// words count as absent.
#pragma once

#include <string>

#include "platform/host_networks.h"
#include "util/addrtext.h"
#include "util/short_string.h"

namespace v6tunnel {

struct TRoutedPrefix {
  IPv6Address prefix{};      // bits beyond length cleared
  int length = 0;            // 0: none
  std::string Text() const;  // "2001:DB8:1::/64"
};

// Strict IPv6 text (hex digits and colons, one "::" at most); false for anything else.
bool ParseIPv6Text(std::string_view text, IPv6Address& address);

// Whether the greeting offers routed prefixes (the word "prefix" after the challenge).
bool PrefixOfferOf(const ShortString& greeting);
// The sign-in line asking for one; unchanged when the word would not fit in 255 bytes.
ShortString AskForPrefix(const ShortString& signInLine);
// The first well-formed word "prefix=<IPv6 address>/<1..128>" after the fifth word.
bool RoutedPrefixOf(const ShortString& reply, TRoutedPrefix& prefix);
// Why a prefix cannot serve a network of hosts ("" when it can): it must be global unicast
// (2000::/3) or unique local (fc00::/7), and a /64 or shorter, so that hosts take addresses in
// it, and must not hold either end of the tunnel.
std::string JudgeRoutedPrefix(const TRoutedPrefix& prefix, const IPv6Address& localV6,
                              const IPv6Address& remoteV6);
// Why the prefix clashes with this host's own networks ("" when it does not): it must hold
// none of its addresses and overlap none of its networks and routes, but for those router
// mode makes of it (<prefix>::1, the first /64 and the prefix itself).
std::string RoutedPrefixClash(const TRoutedPrefix& prefix, const platform::HostNetworks& host);

}  // namespace v6tunnel
