/*
 * Turns rtnetlink messages about IPv4 addresses, the main table's default route and link state
 * into NetEvents. ParseOne does the translation for three sources: the notices NetWatch::Read
 * drains, the link dump in Open and the address dump behind LinkOfIPv4 and LinkHasIPv4. One-off
 * questions go through Ask on a socket of their own, so their replies do not mix with the notices
 * on the watch's descriptor. The map of running links is the state that lets repeated link
 * messages pass without an event; Open fills it before Read relies on it.
 */
#include "platform/netlink_watch.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace v6tunnel::platform {
namespace {

constexpr std::size_t kBufSize = 32768;

constexpr unsigned kLowerUp =
    0x10000;  // IFF_LOWER_UP of <linux/if.h>, which clashes with <net/if.h>

// Both bits are needed: flags 0x10001 count as running, while 0x1 is a link switched on without
// carrier.
bool Running(unsigned flags) { return (flags & IFF_UP) && (flags & kLowerUp); }

// T is the fixed part that stands before the attributes. The length is computed signed, so a
// message shorter than that part gives a negative len and null. For a 36-byte route message, 36 -
// 28 leaves 8 bytes, one 32-bit attribute. The result points into h's buffer.
template <typename T>
const rtattr* FindAttr(const nlmsghdr* h, int type) {
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(T)));
  const auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(h)) +
                                                    NLMSG_ALIGN(sizeof(T)));
  for (; len > 0 && RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    if (rta->rta_type == type) return rta;
  }
  return nullptr;
}

// Leaves *value untouched on failure, a null rta included, so callers can preset a default and
// ignore the result.
bool AttrU32(const rtattr* rta, std::uint32_t* value) {
  if (!rta || RTA_PAYLOAD(rta) < sizeof(std::uint32_t)) return false;
  std::memcpy(value, RTA_DATA(rta), sizeof *value);
  return true;
}

// Appends at most one event. Only link messages read or change `running`.
void ParseOne(const nlmsghdr* h, std::map<int, bool>& running, std::vector<NetEvent>& out) {
  switch (h->nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
      const auto* ifa = reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (ifa->ifa_family != AF_INET) return;
      std::uint32_t addr = 0;
      // On a point-to-point link IFA_ADDRESS is the peer's address, so IFA_LOCAL is tried first
      // and the other is a fallback.
      if (!AttrU32(FindAttr<ifaddrmsg>(h, IFA_LOCAL), &addr) &&
          !AttrU32(FindAttr<ifaddrmsg>(h, IFA_ADDRESS), &addr))
        return;
      out.push_back(
          {h->nlmsg_type == RTM_NEWADDR ? NetEvent::kAddressAdded : NetEvent::kAddressRemoved,
           static_cast<int>(ifa->ifa_index), addr});
      return;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      const auto* rt = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
      // Destination length 0 marks a default route.
      if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
      // rtm_table has 8 bits and cannot hold larger table numbers; RTA_TABLE carries the full
      // number and overrides it when present.
      std::uint32_t table = rt->rtm_table;
      AttrU32(FindAttr<rtmsg>(h, RTA_TABLE), &table);
      if (table != RT_TABLE_MAIN) return;
      // A route without a single outgoing device, such as a multipath one, is still reported, with
      // ifindex 0.
      std::uint32_t oif = 0;
      AttrU32(FindAttr<rtmsg>(h, RTA_OIF), &oif);
      out.push_back({NetEvent::kDefaultRouteChanged, static_cast<int>(oif), 0});
      return;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
      const auto* ifi = reinterpret_cast<const ifinfomsg*>(NLMSG_DATA(h));
      const int index = ifi->ifi_index;
      // A removed link counts as stopped whatever flags its last message carries.
      const bool now = h->nlmsg_type == RTM_NEWLINK && Running(ifi->ifi_flags);
      auto it = running.find(index);
      // A link not seen before counts as stopped: if it first appears running it gives kLinkUp, if
      // it first appears stopped it gives nothing.
      const bool before = it != running.end() && it->second;
      if (h->nlmsg_type == RTM_DELLINK) {
        // Forgetting the index lets a later link that reuses it start afresh.
        running.erase(index);
      } else {
        running[index] = now;
      }
      if (now != before) out.push_back({now ? NetEvent::kLinkUp : NetEvent::kLinkDown, index, 0});
      return;
    }
    default:
      return;
  }
}

// Returns the descriptor, or -errno, so callers test the sign. groups is the multicast mask; 0
// gives a socket for requests alone.
int OpenSocket(std::uint32_t groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved first because close may change errno.
    int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

// Sends a request on a fresh socket and hands every reply message to onMessage, up to the
// dump's end or the acknowledgement. 0 or -errno.
int Ask(nlmsghdr* req, const std::function<void(const nlmsghdr*)>& onMessage) {
  int fd = OpenSocket(0);
  if (fd < 0) return fd;
  timeval limit{2, 0};  // the kernel answers at once; never hang on a lost reply
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A fixed number is enough, since the socket is new and carries this one request.
  req->nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int rc = 0;
  if (sendto(fd, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    rc = -errno;
  }
  // One buffer serves all calls on a thread, so onMessage must not call Ask itself or keep its
  // pointer.
  alignas(nlmsghdr) static thread_local char buf[kBufSize];
  // A failed send skips the loop but still reaches the close below.
  bool done = rc != 0;
  while (!done) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -errno;
      break;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req->nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        // The break leaves just the inner loop; the flag ends the outer one.
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // Error 0 is the acknowledgement, so rc becomes 0 for success.
        rc = err->error;
        done = true;
        break;
      }
      onMessage(h);
    }
    if (n == 0) break;
  }
  close(fd);
  return rc;
}

// The union directly follows the 16-byte header, where NLMSG_DATA expects the fixed part.
// nlmsg_len must cover the member in use: 24 bytes for addr, 32 for link.
struct DumpRequest {
  nlmsghdr hdr;
  union {
    ifinfomsg link;
    ifaddrmsg addr;
  };
};

DumpRequest Dump(std::uint16_t type) {
  DumpRequest req{};
  req.hdr.nlmsg_type = type;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  if (type == RTM_GETADDR) {
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.addr.ifa_family = AF_INET;
  } else {
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.link.ifi_family = AF_UNSPEC;
  }
  return req;
}

}  // namespace

// Messages are taken in order, since each link message is compared with the state left by the one
// before: up and then down in one datagram gives both events.
void ParseNetEvents(const void* data, std::size_t len, std::map<int, bool>& running,
                    std::vector<NetEvent>& out) {
  int left = static_cast<int>(len);
  for (auto* h = static_cast<const nlmsghdr*>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    ParseOne(h, running, out);
  }
}

NetWatch::~NetWatch() {
  if (fd_ >= 0) close(fd_);
}

int NetWatch::Open() {
  if (fd_ >= 0) return 0;
  // Subscribing comes before the dump, so a change that happens during the dump waits on this
  // socket; the other order would lose it.
  int fd = OpenSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
  if (fd < 0) return fd;
  fd_ = fd;
  DumpRequest req = Dump(RTM_GETLINK);
  // The dump would report every running link as newly up. Just the states it leaves in running_
  // are wanted.
  std::vector<NetEvent> ignored;
  return Ask(&req.hdr, [this, &ignored](const nlmsghdr* h) { ParseOne(h, running_, ignored); });
}

void NetWatch::Read(std::vector<NetEvent>& out) {
  if (fd_ < 0) return;
  alignas(nlmsghdr) static thread_local char buf[kBufSize];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel dropped notices because they were not read in time. The loss becomes an event
      // and reading goes on with what is still queued.
      if (errno == ENOBUFS) {
        out.push_back({NetEvent::kEventsLost, 0, 0});
        continue;
      }
      return;  // EAGAIN: nothing more waits
    }
    if (n == 0) return;
    ParseNetEvents(buf, static_cast<std::size_t>(n), running_, out);
  }
}

namespace {
// The first local IPv4 address for which `match` holds, as an event; kind kEventsLost if none.
NetEvent FindIPv4(const std::function<bool(const NetEvent&)>& match) {
  DumpRequest req = Dump(RTM_GETADDR);
  NetEvent found{NetEvent::kEventsLost, 0, 0};
  Ask(&req.hdr, [&](const nlmsghdr* h) {
    // After a match the rest of the dump is still read but ignored. kEventsLost can mark "none
    // yet" because ParseOne does not produce that kind.
    if (h->nlmsg_type != RTM_NEWADDR || found.kind != NetEvent::kEventsLost) return;
    std::map<int, bool> none;
    std::vector<NetEvent> events;
    ParseOne(h, none, events);
    if (!events.empty() && match(events[0])) found = events[0];
  });
  return found;
}
}  // namespace

// A failed dump gives 0 as well, the same as an address that no link holds.
int LinkOfIPv4(std::uint32_t address) {
  return FindIPv4([address](const NetEvent& e) { return e.address == address; }).ifindex;
}

bool LinkHasIPv4(int ifindex) {
  return FindIPv4([ifindex](const NetEvent& e) { return e.ifindex == ifindex; }).kind !=
         NetEvent::kEventsLost;
}

// The link message arrives before the acknowledgement that ends Ask, so `got` is settled by then.
// *counters is written on success alone.
int LinkGetCounters(int ifindex, LinkCounters* counters) {
  struct {
    nlmsghdr hdr;
    ifinfomsg link;
  } req{};
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.hdr.nlmsg_type = RTM_GETLINK;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.link.ifi_family = AF_UNSPEC;
  req.link.ifi_index = ifindex;
  bool got = false;
  int rc = Ask(&req.hdr, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const rtattr* rta = FindAttr<ifinfomsg>(h, IFLA_STATS64);
    if (!rta || RTA_PAYLOAD(rta) < sizeof(rtnl_link_stats64)) return;
    // Copied out because attribute data is aligned to 4 bytes, while the structure holds 64-bit
    // fields.
    rtnl_link_stats64 s;
    std::memcpy(&s, RTA_DATA(rta), sizeof s);
    *counters = {s.rx_packets, s.tx_packets, s.rx_bytes, s.tx_bytes};
    got = true;
  });
  if (rc < 0) return rc;
  return got ? 0 : -ENODEV;
}

}  // namespace v6tunnel::platform
