/*
 * Judges whether the tunnel ends named by a server may be built on this host, and words the
 * refusal when they may not. The far IPv4 end comes first, then the local and the far IPv6 end,
 * and the first refusal found is returned; an empty string means acceptance. The checks work on
 * raw bytes in network order, testing special ranges before the host's own addresses and networks.
 * No state is kept between calls.
 */
#include "client/reply_check.h"

#include <cstring>

namespace v6tunnel {
namespace {

// The address's first `length` bits equal the network's.
bool InPrefix(const std::uint8_t* address, const std::uint8_t* network, int length) {
  // For length 20 this gives 2 whole bytes and 4 bits: two bytes are compared outright, the third
  // under the mask 0xF0.
  const int whole = length / 8, bits = length % 8;
  if (std::memcmp(address, network, static_cast<std::size_t>(whole)) != 0) return false;
  // Without this return a full-length prefix would go on to read one byte past both arrays.
  if (bits == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
  return ((address[whole] ^ network[whole]) & mask) == 0;
}

std::string PrefixText(const std::uint8_t* network, int length, int bytes) {
  std::uint8_t masked[16] = {};
  std::memcpy(masked, network, static_cast<std::size_t>(bytes));
  for (int i = 0; i < bytes; ++i) {
    // The prefix bits left from byte i on. For an IPv4 /20, byte 2 has 4 left and is masked with
    // 0xF0, byte 3 has -4 and is cleared.
    const int keep = length - 8 * i;
    if (keep <= 0) masked[i] = 0;
    if (keep > 0 && keep < 8) masked[i] &= static_cast<std::uint8_t>(0xFF << (8 - keep));
  }
  IPv4Value v4;
  std::memcpy(&v4, masked, 4);
  return (bytes == 4 ? IPv4ToText(v4) : IPv6ToText(masked)).str() + "/" + std::to_string(length);
}

// What kind of address it is when it cannot be a tunnel's IPv6 end; null when it can.
const char* UnfitIPv6(const std::uint8_t* b) {
  static const std::uint8_t kZero[16] = {};
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kZero, 16) == 0) return "the unspecified address";
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return "the loopback address";
  if (b[0] == 0xFF) return "a multicast address";
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "a link-local address";
  if (std::memcmp(b, kMapped, 12) == 0) return "an IPv4-mapped address";
  // The masks select 2000::/3 and fc00::/7, the two ranges a tunnel end may come from.
  if ((b[0] & 0xE0) == 0x20 || (b[0] & 0xFE) == 0xFC) return nullptr;
  return "neither global unicast nor unique local";
}

std::string RefusedIPv6End(const char* which, const IPv6Address& end,
                           const platform::HostNetworks& host) {
  const std::string head = std::string(which) + " " + IPv6ToText(end.bytes).str() + " is ";
  if (const char* kind = UnfitIPv6(end.bytes)) return head + kind;
  for (const auto& own : host.addresses6) {
    if (std::memcmp(own.data(), end.bytes, 16) == 0) return head + "an address of this host";
  }
  for (const auto& p : host.prefixes6) {
    // Length 0 is the default route, which holds every address and would refuse them all; a length
    // above 128 would read past the 16 bytes.
    if (p.length > 0 && p.length <= 128 && InPrefix(end.bytes, p.network.data(), p.length))
      return head + "inside " + PrefixText(p.network.data(), p.length, 16) +
             ", a network of this host";
  }
  return {};
}

std::string RefusedFarIPv4(IPv4Value far, IPv4Value server, const platform::HostNetworks& host) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&far);
  const std::string head = "the far IPv4 end " + IPv4ToText(far).str() + " is ";
  // This value and the broadcast one read the same in either byte order, so no conversion is
  // needed.
  if (far == 0) return head + "the unspecified address";
  if (far == 0xFFFFFFFFu) return head + "the broadcast address";
  if ((b[0] & 0xF0) == 0xE0) return head + "a multicast address";
  if (b[0] == 169 && b[1] == 254) return head + "a link-local address";
  // The place of this test matters: the server's own address is still refused in the ranges above,
  // but is excused from the loopback, own-address and on-link checks below.
  if (far == server) return {};
  // A server on this host's loopback is this host already: any loopback end is its own.
  const auto* s = reinterpret_cast<const std::uint8_t*>(&server);
  if (b[0] == 127 && s[0] == 127) return {};
  const std::string notServer = " and not the server's (" + IPv4ToText(server).str() + ")";
  if (b[0] == 127) return head + "a loopback address" + notServer;
  for (IPv4Value own : host.addresses4) {
    if (own == far) return head + "an address of this host" + notServer;
  }
  for (const auto& p : host.onLink4) {
    const auto* n = reinterpret_cast<const std::uint8_t*>(&p.network);
    if (p.length > 0 && p.length <= 32 && InPrefix(b, n, p.length))
      return head + "inside " + PrefixText(n, p.length, 4) + ", a network on this host's links" +
             notServer;
  }
  return {};
}

}  // namespace

std::string RefusedTunnelEnds(const TTunnelAddresses& a, IPv4Value server,
                              const platform::HostNetworks& host) {
  std::string why = RefusedFarIPv4(a.remoteV4, server, host);
  if (why.empty()) why = RefusedIPv6End("the local IPv6 end", a.localV6, host);
  if (why.empty()) why = RefusedIPv6End("the far IPv6 end", a.remoteV6, host);
  return why;
}

}  // namespace v6tunnel
