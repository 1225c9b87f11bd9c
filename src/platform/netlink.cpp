/*
 * Builds rtnetlink requests in a fixed buffer, sends them to the kernel and turns the answer into
 * 0 or -errno. A caller fills a Request, fixed part first and attributes after it, and passes it
 * to Socket::Transact, which hands data messages to a callback until an acknowledgement, an error
 * or the end of a dump arrives. SetLink, Addr6 and RouteRequest hold the checks and message layout
 * shared by the setters built on them. Queries collect their result inside the callback and judge
 * it after Transact returns. The IPv6 forwarding switch is the exception: it is written through
 * procfs.
 */
#include "platform/netlink.h"

#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace v6tunnel::platform {
namespace {

constexpr std::size_t kBufSize = 8192;
constexpr std::size_t kAliasMax = 255;  // IFALIASZ - 1

// One request: header, fixed part, attributes (RFC 3549 §2.3.2).
class Request {
 public:
  // NLM_F_ACK is set on all requests because Transact ends a non-dump exchange on the
  // acknowledgement; without it a successful change would leave the loop waiting in recvfrom.
  Request(std::uint16_t type, std::uint16_t flags) {
    hdr()->nlmsg_len = NLMSG_LENGTH(0);
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_); }
  // Must run before Attr: it sets the length to header plus T, so a later call would drop the
  // attributes already counted. The buffer starts zeroed, so fields the caller leaves alone go out
  // as 0.
  template <typename T>
  T* Fixed() {
    T* fixed = reinterpret_cast<T*>(NLMSG_DATA(hdr()));
    hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
    return fixed;
  }
  // Appends at the aligned end of the message. With an ifinfomsg in place the length is 32; a
  // 4-byte value takes RTA_SPACE(4) = 8 and makes it 40. When the attribute would not fit, the
  // result is false and the message stays as it was.
  bool Attr(std::uint16_t type, const void* data, std::size_t len) {
    std::size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    if (at + RTA_SPACE(len) > sizeof(buf_)) return false;
    auto* rta = reinterpret_cast<rtattr*>(buf_ + at);
    rta->rta_type = type;
    // rta_len leaves out the trailing padding that nlmsg_len includes: a 5-byte value has rta_len
    // 9 but occupies 12 bytes.
    rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    if (len) std::memcpy(RTA_DATA(rta), data, len);
    hdr()->nlmsg_len = static_cast<std::uint32_t>(at + RTA_SPACE(len));
    return true;
  }
  bool U32(std::uint16_t type, std::uint32_t value) { return Attr(type, &value, sizeof value); }

 private:
  alignas(nlmsghdr) char buf_[1024] = {};
};

// Owns one NETLINK_ROUTE descriptor, hence no copying. The constructor cannot return an error, so
// a failed socket or bind leaves fd_ at -1 and Transact refuses to run.
class Socket {
 public:
  Socket() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    // nl_pid stays 0 so that the kernel picks a free port id, which lets several of these sockets
    // exist in the process at once. No groups are joined, so no change notices arrive here.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends the request and waits for its acknowledgement; a reply of another type is handed to
  // onReply first. Result 0 or -errno.
  template <typename OnReply>
  int Transact(Request& req, OnReply onReply) {
    if (fd_ < 0) return -errno;
    req.hdr()->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, req.hdr(), req.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
      return -errno;
    // There is one buffer per thread and per OnReply type. The message passed to onReply lies in
    // it, so the pointer must not be kept after the callback, and a callback must not start the
    // same kind of request again on this thread.
    alignas(nlmsghdr) static thread_local char buf[kBufSize];
    for (;;) {
      sockaddr_nl from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (from.nl_pid != 0) continue;  // only the kernel answers
      std::size_t left = static_cast<std::size_t>(n);
      for (char* p = buf; left >= sizeof(nlmsghdr);) {
        auto* h = reinterpret_cast<nlmsghdr*>(p);
        // A length below the header size would stall the walk, and one beyond the remaining bytes
        // would read past the datagram, so the rest of it is dropped.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
        std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
        p += step;
        // The last message may lack its padding: with 45 bytes left and nlmsg_len 45, step is 48,
        // and a plain subtraction would wrap the unsigned count.
        left = step < left ? left - step : 0;
        // p and left have already moved on, so skipping a message that belongs to another request
        // cannot loop on it.
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EPROTO;
          // An NLMSG_ERROR message with error 0 is the acknowledgement; otherwise the field
          // already holds a negative errno.
          return reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        // A dump spans several datagrams and ends with NLMSG_DONE, which is why the outer loop
        // goes on receiving.
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        onReply(h);
      }
    }
  }
  int Transact(Request& req) {
    return Transact(req, [](nlmsghdr*) {});
  }

 private:
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// Changes one link by index. Without NLM_F_CREATE the request alters an existing link and does not
// make a new one. A null data pointer sends no attribute, which is how a pure flag change is made;
// with flags and change both 0 the link's flags are left alone.
int SetLink(int ifindex, std::uint16_t attr, const void* data, std::size_t len, unsigned flags = 0,
            unsigned change = 0) {
  if (ifindex <= 0) return -ENODEV;
  Request req(RTM_NEWLINK, 0);
  auto* ifi = req.Fixed<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  ifi->ifi_flags = flags;
  ifi->ifi_change = change;
  if (data && !req.Attr(attr, data, len)) return -EINVAL;
  Socket s;
  return s.Transact(req);
}

// Shared by adding and deleting, so both describe an address in the same way. The attribute
// results need no check: the finished message is 24 + 20 + 20 + 8 = 72 bytes, far below the
// buffer's 1024.
int Addr6(std::uint16_t type, std::uint16_t flags, int ifindex, const std::uint8_t local[16],
          int prefixLength, const std::uint8_t peer[16]) {
  if (ifindex <= 0) return -ENODEV;
  if (!local || prefixLength < 0 || prefixLength > 128) return -EINVAL;
  Request req(type, flags);
  auto* ifa = req.Fixed<ifaddrmsg>();
  ifa->ifa_family = AF_INET6;
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(prefixLength);
  ifa->ifa_flags = IFA_F_NODAD;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<std::uint32_t>(ifindex);
  req.Attr(IFA_LOCAL, local, 16);
  // IFA_LOCAL is this end and IFA_ADDRESS the far end; the same value in both means there is no
  // peer.
  req.Attr(IFA_ADDRESS, peer ? peer : local, 16);
  req.U32(IFA_FLAGS, IFA_F_NODAD);
  Socket s;
  return s.Transact(req);
}

// Builds the same message for adding and deleting, so a route is removed by passing the Route6 it
// was added with. An unreachable route needs no device, so its ifindex may be 0.
int RouteRequest(std::uint16_t type, std::uint16_t flags, const Route6& r) {
  if (r.ifindex <= 0 && !r.unreachable) return -ENODEV;
  if (r.prefixLength < 0 || r.prefixLength > 128) return -EINVAL;
  Request req(type, flags);
  auto* rtm = req.Fixed<rtmsg>();
  rtm->rtm_family = AF_INET6;
  rtm->rtm_dst_len = static_cast<std::uint8_t>(r.prefixLength);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_type = r.unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
  // A default route has prefix length 0 and goes out without RTA_DST.
  if (r.prefixLength > 0) req.Attr(RTA_DST, r.destination, 16);
  static const std::uint8_t kZero[16] = {};
  // An all-zero gateway means on-link, so the attribute is left out and the route is defined by
  // its device alone.
  if (std::memcmp(r.gateway, kZero, 16) != 0) req.Attr(RTA_GATEWAY, r.gateway, 16);
  if (!r.unreachable) req.U32(RTA_OIF, static_cast<std::uint32_t>(r.ifindex));
  req.U32(RTA_PRIORITY, r.metric);
  Socket s;
  return s.Transact(req);
}

}  // namespace

// Takes the MTU from the RTM_NEWLINK reply that precedes the acknowledgement. A request error wins
// over the result; -ENODATA means the kernel acknowledged but sent no IFLA_MTU. mtu may be null.
int LinkGetMtu(int ifindex, int* mtu) {
  if (ifindex <= 0) return -ENODEV;
  Request req(RTM_GETLINK, 0);
  auto* ifi = req.Fixed<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  int found = -ENODATA;
  Socket s;
  int rc = s.Transact(req, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(NLMSG_DATA(h)); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
        std::uint32_t value;
        std::memcpy(&value, RTA_DATA(a), sizeof value);
        if (mtu) *mtu = static_cast<int>(value);
        found = 0;
      }
    }
  });
  return rc < 0 ? rc : found;
}

// Any failure of the query also gives false, for instance when no socket could be opened.
bool LinkExists(int ifindex) {
  int mtu;
  return LinkGetMtu(ifindex, &mtu) == 0;
}

int LinkSetGroup(int ifindex, std::uint32_t group) {
  return SetLink(ifindex, IFLA_GROUP, &group, sizeof group);
}

// Index 0 and no name leave IFLA_GROUP as the one selector, so the kernel removes the members of
// the group together.
int LinkDeleteGroup(std::uint32_t group) {
  Request req(RTM_DELLINK, 0);
  req.Fixed<ifinfomsg>()->ifi_family = AF_UNSPEC;
  if (!req.U32(IFLA_GROUP, group)) return -EINVAL;
  Socket s;
  return s.Transact(req);
}

// Dumps all links of the namespace and picks out the group's members here. The list is cleared
// first; on an error it may hold the members read up to then.
int LinksInGroup(std::uint32_t group, std::vector<int>* ifindexes) {
  Request req(RTM_GETLINK, NLM_F_DUMP);
  req.Fixed<ifinfomsg>()->ifi_family = AF_UNSPEC;
  ifindexes->clear();
  Socket s;
  return s.Transact(req, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == IFLA_GROUP && RTA_PAYLOAD(a) >= sizeof group &&
          *static_cast<std::uint32_t*>(RTA_DATA(a)) == group)
        ifindexes->push_back(ifi->ifi_index);
  });
}

int NetlinkDump(std::uint16_t type, std::uint8_t family,
                const std::function<void(const nlmsghdr*)>& each) {
  Request req(type, NLM_F_DUMP);
  // The fixed part must suit the request: rtmsg for routes, ifaddrmsg for anything else passed in.
  if (type == RTM_GETROUTE) {
    req.Fixed<rtmsg>()->rtm_family = family;
  } else {
    req.Fixed<ifaddrmsg>()->ifa_family = family;
  }
  Socket s;
  return s.Transact(req, [&](nlmsghdr* h) { each(h); });
}

int LinkSetMtu(int ifindex, int mtu) {
  if (mtu <= 0) return -EINVAL;
  std::uint32_t value = static_cast<std::uint32_t>(mtu);
  return SetLink(ifindex, IFLA_MTU, &value, sizeof value);
}

// The limit leaves room for the kernel's terminating zero: 255 bytes pass, 256 give -EINVAL.
int LinkSetAlias(int ifindex, std::string_view alias) {
  if (alias.size() > kAliasMax) return -EINVAL;
  return SetLink(ifindex, IFLA_IFALIAS, alias.data(), alias.size());
}

int LinkSetUp(int ifindex, bool up) {
  // The change mask names IFF_UP alone, so the link's other flags keep their values.
  return SetLink(ifindex, 0, nullptr, 0, up ? IFF_UP : 0, IFF_UP);
}

int LinkSetTxQueueLen(int ifindex, int packets) {
  if (packets <= 0) return -EINVAL;
  std::uint32_t value = static_cast<std::uint32_t>(packets);
  return SetLink(ifindex, IFLA_TXQLEN, &value, sizeof value);
}

int Addr6Add(int ifindex, const std::uint8_t local[16], int prefixLength,
             const std::uint8_t peer[16]) {
  // With NLM_F_REPLACE an address that is already present is updated instead of failing with
  // -EEXIST.
  return Addr6(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, ifindex, local, prefixLength, peer);
}

int Addr6Del(int ifindex, const std::uint8_t local[16], int prefixLength,
             const std::uint8_t peer[16]) {
  return Addr6(RTM_DELADDR, 0, ifindex, local, prefixLength, peer);
}

int Route6Add(const Route6& route) {
  // NLM_F_EXCL makes an existing equal route fail with -EEXIST, so the caller learns that it did
  // not add it.
  return RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
}

int Route6Del(const Route6& route) { return RouteRequest(RTM_DELROUTE, 0, route); }

// Asks for a lookup of one host, hence prefix length 32. The reply's RTA_OIF decides success.
// *source is written when the reply carries RTA_PREFSRC and otherwise keeps the caller's value, so
// preset it if that matters. Both out pointers may be null.
int Route4Get(std::uint32_t destination, int* ifindex, std::uint32_t* source) {
  Request req(RTM_GETROUTE, 0);
  auto* rtm = req.Fixed<rtmsg>();
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 32;
  req.Attr(RTA_DST, &destination, sizeof destination);
  int found = -ENODATA;
  Socket s;
  int rc = s.Transact(req, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(NLMSG_DATA(h)); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (RTA_PAYLOAD(a) < sizeof(std::uint32_t)) continue;
      if (a->rta_type == RTA_OIF) {
        std::uint32_t value;
        std::memcpy(&value, RTA_DATA(a), sizeof value);
        if (ifindex) *ifindex = static_cast<int>(value);
        found = 0;
      } else if (a->rta_type == RTA_PREFSRC && source) {
        std::memcpy(source, RTA_DATA(a), sizeof *source);
      }
    }
  });
  return rc < 0 ? rc : found;
}

int Route4PathMtus(std::vector<std::pair<std::uint32_t, int>>* learnt) {
  Request req(RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = req.Fixed<rtmsg>();
  rtm->rtm_family = AF_INET;
  rtm->rtm_flags = RTM_F_CLONED;  // the exceptions, not the routes
  learnt->clear();
  Socket s;
  return s.Transact(req, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
    // The flag is tested again on the reply, so an ordinary route in the answer is not mistaken
    // for a learnt MTU.
    if (!(r->rtm_flags & RTM_F_CLONED) || r->rtm_family != AF_INET) return;
    std::uint32_t dst = 0;
    int mtu = 0;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == sizeof dst) {
        std::memcpy(&dst, RTA_DATA(a), sizeof dst);
      } else if (a->rta_type == RTA_METRICS) {
        // RTA_METRICS is a nest: its payload is a second list of attributes, numbered by RTAX_
        // constants and walked with its own remaining length.
        int inner = static_cast<int>(RTA_PAYLOAD(a));
        for (auto* m = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(m, inner);
             m = RTA_NEXT(m, inner)) {
          if (m->rta_type != RTAX_MTU || RTA_PAYLOAD(m) < sizeof(std::uint32_t)) continue;
          std::uint32_t value;
          std::memcpy(&value, RTA_DATA(m), sizeof value);
          mtu = static_cast<int>(value);
        }
      }
    }
    // An exception may carry no MTU metric; mtu is then still 0 and the entry is skipped.
    if (dst != 0 && mtu > 0) learnt->emplace_back(dst, mtu);
  });
}

// Looks up the route to the address as a /128 and checks whether it is of type RTN_LOCAL. *local
// is false on every error.
int Addr6IsLocal(const std::uint8_t address[16], bool* local) {
  Request req(RTM_GETROUTE, 0);
  auto* rtm = req.Fixed<rtmsg>();
  rtm->rtm_family = AF_INET6;
  rtm->rtm_dst_len = 128;
  req.Attr(RTA_DST, address, 16);
  *local = false;
  Socket s;
  int rc = s.Transact(req, [&](nlmsghdr* h) {
    if (h->nlmsg_type == RTM_NEWROUTE && h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)))
      *local = static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_type == RTN_LOCAL;
  });
  // No route at all: not local either.
  return rc == -ENETUNREACH || rc == -EHOSTUNREACH ? 0 : rc;
}

// The path is built from the link's present name, looked up by index on each call. The longest
// path, with a 15-character name, is 50 characters and fits the 96-byte buffer.
int Ip6SetForwarding(int ifindex, bool on) {
  char name[IF_NAMESIZE];
  if (ifindex <= 0 || !if_indextoname(static_cast<unsigned>(ifindex), name)) return -ENODEV;
  char path[96];
  std::snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/forwarding", name);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  ssize_t n = write(fd, on ? "1\n" : "0\n", 2);
  // Worked out before close, which may change errno. A short write counts as -EIO.
  int rc = n == 2 ? 0 : (n < 0 ? -errno : -EIO);
  close(fd);
  return rc;
}

}  // namespace v6tunnel::platform
