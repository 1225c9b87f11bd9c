/*
 * Collects the host's addresses and networks from two rtnetlink dumps, one of addresses and one of
 * routes. Each message goes through a filter that checks its type and length, indexes its
 * attributes, and appends copies of the wanted values to the result. The same prefix may appear
 * more than once, since an address and its route can both supply it. Addresses stay in network
 * byte order throughout.
 */
#include "platform/host_networks.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/netlink.h"

namespace v6tunnel::platform {
namespace {

// The attributes of a message whose fixed part is a T, by type (the last of each wins).
template <typename T>
struct Attrs {
  // These point into the message itself, so an Attrs must not outlive it. Types beyond the array
  // are skipped.
  const rtattr* by[RTA_MAX + 32] = {};
  explicit Attrs(const nlmsghdr* h) {
    // What remains after the netlink header and the fixed part; RTA_OK stops the walk when an
    // attribute would run past it.
    int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(T)));
    auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(h)) +
                                              NLMSG_ALIGN(sizeof(T)));
    for (; len > 0 && RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type < sizeof by / sizeof by[0]) by[a->rta_type] = a;
    }
  }
  // The attribute's payload when it holds at least `size` bytes.
  const void* Get(int type, std::size_t size) const {
    const rtattr* a = by[type];
    // An attribute that is too short is treated as absent, so callers can copy size bytes without
    // a further check.
    return a && RTA_PAYLOAD(a) >= size ? RTA_DATA(a) : nullptr;
  }
};

std::uint32_t U32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::array<std::uint8_t, 16> V6(const void* p) {
  std::array<std::uint8_t, 16> v;
  std::memcpy(v.data(), p, v.size());
  return v;
}

void TakeAddress(const nlmsghdr* h, HostNetworks& out) {
  if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  const std::size_t size = ifa->ifa_family == AF_INET ? 4 : ifa->ifa_family == AF_INET6 ? 16 : 0;
  if (size == 0) return;
  Attrs<ifaddrmsg> attrs(h);
  const void* local = attrs.Get(IFA_LOCAL, size);
  const void* address = attrs.Get(IFA_ADDRESS, size);  // the peer's on a point-to-point link
  if (!local) local = address;
  if (!address) address = local;
  if (!local) return;
  const int length = ifa->ifa_prefixlen;
  if (size == 4) {
    out.addresses4.push_back(U32(local));
    out.onLink4.push_back({U32(local), length});
    if (U32(address) != U32(local)) out.onLink4.push_back({U32(address), length});
  } else {
    out.addresses6.push_back(V6(local));
    out.prefixes6.push_back({V6(local), length});
    if (V6(address) != V6(local)) out.prefixes6.push_back({V6(address), length});
  }
}

void TakeRoute(const nlmsghdr* h, HostNetworks& out) {
  if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (rtm->rtm_dst_len == 0) return;  // a default route
  Attrs<rtmsg> attrs(h);
  const void* table = attrs.Get(RTA_TABLE, 4);
  // The header's table field has just 8 bits, so the 32-bit attribute is preferred when present.
  // The local table holds the host's own addresses, not networks.
  if ((table ? U32(table) : rtm->rtm_table) == RT_TABLE_LOCAL) return;
  switch (rtm->rtm_type) {
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
      return;
    default:
      break;
  }
  // IPv6 keeps other route types too, such as unreachable ones. IPv4 takes only unicast routes of
  // link scope without a gateway, which means directly connected subnets.
  if (rtm->rtm_family == AF_INET6) {
    if (const void* dst = attrs.Get(RTA_DST, 16))
      out.prefixes6.push_back({V6(dst), rtm->rtm_dst_len});
  } else if (rtm->rtm_family == AF_INET && rtm->rtm_type == RTN_UNICAST &&
             rtm->rtm_scope == RT_SCOPE_LINK && !attrs.Get(RTA_GATEWAY, 4)) {
    if (const void* dst = attrs.Get(RTA_DST, 4))
      out.onLink4.push_back({U32(dst), rtm->rtm_dst_len});
  }
}

}  // namespace

int ReadHostNetworks(HostNetworks* out) {
  *out = {};
  // If this dump fails, the routes are not read; after either failure the result may be partly
  // filled.
  int rc = NetlinkDump(RTM_GETADDR, AF_UNSPEC, [out](const nlmsghdr* h) { TakeAddress(h, *out); });
  if (rc < 0) return rc;
  return NetlinkDump(RTM_GETROUTE, AF_UNSPEC, [out](const nlmsghdr* h) { TakeRoute(h, *out); });
}

}  // namespace v6tunnel::platform
