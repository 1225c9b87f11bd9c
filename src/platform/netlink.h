// Link, address and route settings through rtnetlink (RFC 3549), in the network namespace of
// the calling thread. Each call opens and closes its own socket; results are 0 or -errno.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

struct nlmsghdr;

namespace v6tunnel::platform {

// A dump request of `type` (RTM_GETADDR, RTM_GETROUTE, ...) for an address family; every
// message of the answer goes to `each`. 0 or -errno.
int NetlinkDump(std::uint16_t type, std::uint8_t family,
                const std::function<void(const nlmsghdr*)>& each);

int LinkGetMtu(int ifindex, int* mtu);
int LinkSetMtu(int ifindex, int mtu);
int LinkSetAlias(int ifindex, std::string_view alias);
int LinkSetUp(int ifindex, bool up);
int LinkSetTxQueueLen(int ifindex, int packets);
// True when ifindex names an existing link.
bool LinkExists(int ifindex);
// Links in a group go together: one request removes them all in one kernel batch, far faster
// than one removal after another.
int LinkSetGroup(int ifindex, std::uint32_t group);
int LinkDeleteGroup(std::uint32_t group);
// The links of the namespace in the group; 0 or -errno.
int LinksInGroup(std::uint32_t group, std::vector<int>* ifindexes);

// An IPv6 address without duplicate-address detection; peer may be null (no peer address).
int Addr6Add(int ifindex, const std::uint8_t local[16], int prefixLength,
             const std::uint8_t peer[16]);
int Addr6Del(int ifindex, const std::uint8_t local[16], int prefixLength,
             const std::uint8_t peer[16]);

// An IPv6 unicast route in the main table; gateway null or :: for an on-link route.
struct Route6 {
  std::uint8_t destination[16];
  int prefixLength;
  std::uint8_t gateway[16];
  int ifindex;
  std::uint32_t metric;
  // Unreachable: packets to the prefix are refused with "no route" (ifindex is not used).
  bool unreachable = false;
};
int Route6Add(const Route6& route);
int Route6Del(const Route6& route);

// The kernel's route to an IPv4 address (network order): the device it leaves by and the
// source address it would carry. 0 or -errno.
int Route4Get(std::uint32_t destination, int* ifindex, std::uint32_t* source);

// The path MTUs the kernel has learnt toward IPv4 destinations (its route exceptions, expired
// ones left out): pairs of address (network order) and MTU. 0 or -errno.
int Route4PathMtus(std::vector<std::pair<std::uint32_t, int>>* learnt);

// True in *local once the kernel takes packets to the IPv6 address as its own: it installs
// an address's local route after the address call returns. 0 or -errno.
int Addr6IsLocal(const std::uint8_t address[16], bool* local);

// The interface's IPv6 forwarding switch (net.ipv6.conf.<name>.forwarding).
int Ip6SetForwarding(int ifindex, bool on);

}  // namespace v6tunnel::platform
