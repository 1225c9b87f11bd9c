/*
 * Builds the bytes of a router advertisement and judges received router solicitations.
 * BuildRouterAdvert appends fields in wire order through the Put helpers, which write the high
 * byte first, so the order of the calls is the message layout. ValidRouterSolicitation walks the
 * same kind of options. Option lengths count units of 8 bytes in both directions.
 */
#include "headless/router_advert.h"

namespace v6tunnel {
namespace {

constexpr std::uint8_t kRouterSolicitation = 133, kRouterAdvertisement = 134;
constexpr std::uint8_t kOptSourceLinkAddress = 1, kOptPrefixInfo = 3, kOptMtu = 5, kOptRdnss = 25;

void Put16(std::vector<std::uint8_t>& m, std::uint16_t v) {
  m.push_back(static_cast<std::uint8_t>(v >> 8));
  m.push_back(static_cast<std::uint8_t>(v));
}

void Put32(std::vector<std::uint8_t>& m, std::uint32_t v) {
  Put16(m, static_cast<std::uint16_t>(v >> 16));
  Put16(m, static_cast<std::uint16_t>(v));
}

void PutAddress(std::vector<std::uint8_t>& m, const IPv6Address& a) {
  m.insert(m.end(), a.bytes, a.bytes + 16);
}

}  // namespace

std::vector<std::uint8_t> BuildRouterAdvert(const TRouterAdvert& a) {
  std::vector<std::uint8_t> m;
  m.reserve(128 + 16 * a.dns.size());
  // §4.2: type, code, checksum; current hop limit 64, no M or O flag, router lifetime,
  // reachable time and retransmission timer unspecified (0).
  m.insert(m.end(), {kRouterAdvertisement, 0, 0, 0, 64, 0});
  Put16(m, a.routerLifetime);
  Put32(m, 0);
  Put32(m, 0);
  if (a.haveMac) {
    m.insert(m.end(), {kOptSourceLinkAddress, 1});
    m.insert(m.end(), a.mac, a.mac + 6);
  }
  if (a.mtu) {
    m.insert(m.end(), {kOptMtu, 1, 0, 0});
    Put32(m, a.mtu);
  }
  // §4.6.2: a /64, on-link (L) and for autonomous address configuration (A).
  m.insert(m.end(), {kOptPrefixInfo, 4, 64, 0xC0});
  Put32(m, a.validLifetime);
  Put32(m, a.preferredLifetime);
  Put32(m, 0);
  PutAddress(m, a.prefix);
  // RFC 8106 §5.1: length 1 + 2 per address.
  if (!a.dns.empty()) {
    // The length must fit one byte, which holds up to 127 servers. Three servers give 7 units: 8
    // bytes of option head and lifetime plus 48 of addresses.
    m.insert(m.end(), {kOptRdnss, static_cast<std::uint8_t>(1 + 2 * a.dns.size()), 0, 0});
    Put32(m, a.dnsLifetime);
    for (const IPv6Address& d : a.dns) PutAddress(m, d);
  }
  return m;
}

bool ValidRouterSolicitation(const std::uint8_t* m, std::size_t len, const std::uint8_t from[16]) {
  if (len < 8 || m[0] != kRouterSolicitation || m[1] != 0) return false;
  bool unspecified = true;
  for (int i = 0; i < 16; ++i) unspecified = unspecified && from[i] == 0;
  for (std::size_t at = 8; at < len;) {
    // The order matters: two bytes must remain before the length is read, a zero length would keep
    // the loop in place, and an option may end exactly at len. With len 16, an option at 8 may
    // have length 1 but not 2.
    if (len - at < 2 || m[at + 1] == 0 || m[at + 1] * 8u > len - at) return false;
    if (m[at] == kOptSourceLinkAddress && unspecified) return false;
    at += m[at + 1] * 8u;
  }
  return true;
}

}  // namespace v6tunnel
