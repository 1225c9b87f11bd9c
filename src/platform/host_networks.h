// This host's own networks as rtnetlink shows them in the calling thread's namespace: its
// addresses, the subnets on its links and its IPv6 routes. A peer's addresses are judged by
// them before anything is built towards it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace v6tunnel::platform {

struct HostPrefix4 {
  std::uint32_t network;  // network order; bits past the length may be set
  int length;
};
struct HostPrefix6 {
  std::array<std::uint8_t, 16> network;
  int length;
};

struct HostNetworks {
  std::vector<std::uint32_t> addresses4;  // network order
  // Directly connected subnets: the prefixes of the addresses and the link-scope routes.
  std::vector<HostPrefix4> onLink4;
  std::vector<std::array<std::uint8_t, 16>> addresses6;
  // The prefixes of the addresses and every route but a default one, in any table but the
  // local one.
  std::vector<HostPrefix6> prefixes6;
};

// 0 or -errno.
int ReadHostNetworks(HostNetworks* out);

}  // namespace v6tunnel::platform
