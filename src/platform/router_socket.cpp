/*
 * Reaches the kernel for the LAN side of an IPv6 router: through a raw ICMPv6 socket, an interface
 * ioctl and the files under /proc/sys/net/ipv6/conf. Open configures a socket and stores it with
 * its interface index; Send, Wait and Receive then work on that pair until Close or the destructor
 * ends it. The socket is non-blocking, so a caller sleeps in Wait and calls Receive once that
 * returns 1. The free functions share no state with the class.
 */
#include "platform/router_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace v6tunnel::platform {

namespace {

// A setting's path, or "" when the names would leave the conf directory.
std::string ConfPath(std::string_view name, std::string_view key) {
  // Both names become single path components. A slash or ".." would lead to another directory, and
  // an embedded NUL would cut the path short at open(); "eth0" passes, "../all" does not.
  auto plain = [](std::string_view s) {
    if (s.empty() || s.size() >= 64 || s == "." || s == "..") return false;
    return s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
  };
  if (!plain(name) || !plain(key)) return "";
  return "/proc/sys/net/ipv6/conf/" + std::string(name) + "/" + std::string(key);
}

}  // namespace

int LinkIndexOf(std::string_view name) {
  // IF_NAMESIZE counts the terminating NUL, so a name of exactly that length is already too long.
  if (name.empty() || name.size() >= IF_NAMESIZE) return 0;
  return static_cast<int>(if_nametoindex(std::string(name).c_str()));
}

int LinkHardwareAddress(int ifindex, std::uint8_t mac[6]) {
  ifreq req{};
  // SIOCGIFHWADDR looks the interface up by name, so the index is first turned into one, written
  // straight into the request.
  if (ifindex <= 0 || !if_indextoname(static_cast<unsigned>(ifindex), req.ifr_name)) return -ENODEV;
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // The error is taken before close(), which may overwrite errno.
  int rc = ioctl(fd, SIOCGIFHWADDR, &req) == 0 ? 0 : -errno;
  close(fd);
  if (rc != 0) return rc;
  if (req.ifr_hwaddr.sa_family != ARPHRD_ETHER) return -ENOENT;
  std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return 0;
}

int Ip6ConfRead(std::string_view name, std::string_view key, int* value) {
  const std::string path = ConfPath(name, key);
  if (path.empty()) return -EINVAL;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  char text[32] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  // A read of zero bytes sets no errno, hence the separate -EIO. The zeroed buffer with one byte
  // held back keeps the text terminated for sscanf.
  int rc = n > 0 ? 0 : (n < 0 ? -errno : -EIO);
  close(fd);
  if (rc == 0 && std::sscanf(text, "%d", value) != 1) rc = -EIO;
  return rc;
}

int Ip6ConfWrite(std::string_view name, std::string_view key, int value) {
  const std::string path = ConfPath(name, key);
  if (path.empty()) return -EINVAL;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  char text[16];
  const int len = std::snprintf(text, sizeof text, "%d\n", value);
  ssize_t n = write(fd, text, static_cast<std::size_t>(len));
  int rc = n == len ? 0 : (n < 0 ? -errno : -EIO);
  close(fd);
  return rc;
}

std::vector<std::string> Ip6ConfNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/sys/net/ipv6/conf");
  // A directory that cannot be opened gives the same empty list as one without entries.
  if (!dir) return names;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(dir);
  return names;
}

RouterSocket::~RouterSocket() { Close(); }

void RouterSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int RouterSocket::Open(int ifindex) {
  // Reopening drops the earlier socket first, so a failed Open leaves the object closed.
  Close();
  int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6);
  if (fd < 0) return -errno;
  char name[IF_NAMESIZE] = {};
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ND_ROUTER_SOLICIT, &filter);
  const int hops = 255, on = 1, off = 0;
  ipv6_mreq group{};
  inet_pton(AF_INET6, "ff02::2", &group.ipv6mr_multiaddr);
  group.ipv6mr_interface = static_cast<unsigned>(ifindex);
  // The chain stops at the first failure, which leaves errno from the call that failed. Both hop
  // limits are 255 because receivers of neighbour discovery messages discard lower values.
  const bool ok = if_indextoname(static_cast<unsigned>(ifindex), name) &&
                  setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                             static_cast<socklen_t>(strlen(name))) == 0 &&
                  setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) == 0 &&
                  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0 &&
                  setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) == 0 &&
                  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off) == 0 &&
                  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) == 0 &&
                  setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) == 0 &&
                  setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &group, sizeof group) == 0;
  if (!ok) {
    int err = errno ? errno : EINVAL;
    close(fd);
    return -err;
  }
  fd_ = fd;
  ifindex_ = ifindex;
  return 0;
}

int RouterSocket::Send(const std::uint8_t* message, std::size_t len, const std::uint8_t* to) {
  if (fd_ < 0) return -EBADF;
  sockaddr_in6 dest{};
  dest.sin6_family = AF_INET6;
  if (to) {
    std::memcpy(&dest.sin6_addr, to, 16);
  } else {
    inet_pton(AF_INET6, "ff02::1", &dest.sin6_addr);
  }
  // A link-local or ff02:: address exists on every link; the scope id says which one is meant.
  dest.sin6_scope_id = static_cast<std::uint32_t>(ifindex_);
  ssize_t n = sendto(fd_, message, len, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  if (n < 0) return -errno;
  return static_cast<std::size_t>(n) == len ? 0 : -EIO;
}

int RouterSocket::Wait(int wake, int timeoutMs) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
  // A negative timeout would make poll() wait without end, so it is treated as a deadline already
  // past.
  int n = poll(fds, 2, timeoutMs < 0 ? 0 : timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : -errno;
  // The wake descriptor is looked at first, so it wins when a message waits as well.
  if (fds[1].revents) return 2;
  return fds[0].revents ? 1 : 0;
}

long RouterSocket::Receive(std::uint8_t* buf, std::size_t cap, std::uint8_t from[16]) {
  sockaddr_in6 src{};
  iovec iov{buf, cap};
  alignas(cmsghdr) char control[64];
  msghdr msg{};
  msg.msg_name = &src;
  msg.msg_namelen = sizeof src;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd_, &msg, 0);
  if (n < 0) return -errno;
  // Stays -1 when no hop limit came with the message, which then fails the test below. Routers
  // lower the field, so 255 proves that none forwarded the packet.
  int hops = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)
      std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
  if (hops != 255) return -EAGAIN;  // not from this link
  std::memcpy(from, &src.sin6_addr, 16);
  return n;
}

}  // namespace v6tunnel::platform
