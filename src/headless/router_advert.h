// Router advertisements for the LAN behind a router (RFC 4861 §4.2, §6.2) and the check of the
// solicitations that ask for them (§6.1.1). Pure: messages are built and judged as bytes; the
// checksum is the sending socket's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/addrtext.h"

namespace v6tunnel {

// RFC 4861 §6.2.1 and §10: the router's timing. Router lifetime 3 × the longest interval;
// prefix lifetimes as RFC 9096 §3 advises for prefixes that may change.
struct TAdvertTiming {
  std::uint32_t maxIntervalMs = 600000;
  std::uint32_t minIntervalMs = 198000;     // 0.33 × max
  std::uint32_t initialIntervalMs = 16000;  // the first 3 advertisements at most this far apart
  int initialCount = 3;
  std::uint32_t solicitedDelayMs = 500;  // answers wait up to this long
  std::uint32_t multicastGapMs = 3000;   // between two advertisements at least
  std::uint16_t routerLifetime = 1800;   // seconds
  std::uint32_t validLifetime = 5400, preferredLifetime = 2700;  // seconds
  std::uint32_t dnsLifetime = 1800;                              // seconds
};

struct TRouterAdvert {
  IPv6Address prefix{};  // the on-link /64, announced for address configuration
  std::uint16_t routerLifetime = 0;
  std::uint32_t validLifetime = 0, preferredLifetime = 0;
  std::uint32_t mtu = 0;  // 0: no MTU option
  bool haveMac = false;
  std::uint8_t mac[6] = {};
  std::vector<IPv6Address> dns;  // RFC 8106 RDNSS, when not empty
  std::uint32_t dnsLifetime = 0;
};

// The message: header, then source link-layer address, MTU, prefix information (on-link and
// autonomous) and recursive DNS servers.
std::vector<std::uint8_t> BuildRouterAdvert(const TRouterAdvert& advert);

// RFC 4861 §6.1.1: code 0, at least 8 bytes, every option of non-zero length within the
// message, and no source link-layer address from the unspecified address. (The hop limit of
// 255 is the socket's to check, the checksum the kernel's.)
bool ValidRouterSolicitation(const std::uint8_t* message, std::size_t len,
                             const std::uint8_t from[16]);

}  // namespace v6tunnel
