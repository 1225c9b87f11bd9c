/*
 * Opens the IPv4 sockets that carry the tunnel, raw protocol 41 or UDP, and moves datagrams
 * through them in batches. The openers share BindLocal and Finish, so a descriptor they return is
 * bound, non-blocking and has don't-fragment set. Batch calls do not wait: they give -EAGAIN when
 * nothing can move, and WaitReady does the waiting, together with a stop descriptor. IPv4
 * addresses and ports are in network byte order throughout. Errors are mostly returned as -errno,
 * while the small queries give 0 or false.
 */
#include "platform/packet_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#ifndef UDP_SEGMENT
// Defined here for system headers that lack the option; a kernel without it refuses the call at
// run time.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace v6tunnel::platform {
namespace {

constexpr int kProtoIpv6 = 41;
constexpr int kSocketBuffer = 4 << 20;

// The FORCE options pass the system-wide limits but need CAP_NET_ADMIN; the plain ones are capped
// at those limits. A failure of both is ignored, as smaller buffers still work.
void BigBuffers(int fd) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

sockaddr_in V4(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = port;
  return a;
}

// Binds to the local address, or to any address when it is not one of this host's.
int BindLocal(int fd, std::uint32_t localV4, std::uint16_t port) {
  sockaddr_in local = V4(localV4, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return 0;
  // Other errors, such as a port already in use, are returned: binding to any address would not
  // cure them. The retry keeps the port.
  if (errno != EADDRNOTAVAIL) return -errno;
  local.sin_addr.s_addr = INADDR_ANY;
  return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 0 : -errno;
}

// Takes over the descriptor: on any error, including one passed in as rc, it closes fd and returns
// the error, so the openers need no cleanup of their own.
int Finish(int fd, int rc) {
  if (rc == 0 && SetDontFragment(fd, true) != 0) rc = -errno;
  if (rc != 0) {
    close(fd);
    return rc;
  }
  BigBuffers(fd);
  return fd;
}

// Control room for one UDP_SEGMENT or UDP_GRO value.
constexpr std::size_t kCmsgRoom = CMSG_SPACE(sizeof(int));

}  // namespace

// Reads from a raw IPv4 socket start with the IPv4 header, while on sending the kernel adds it.
// Protocol 41 has no ports, hence the zeros.
int Raw41Open(std::uint32_t localV4, std::uint32_t remoteV4) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, kProtoIpv6);
  if (fd < 0) return -errno;
  int rc = BindLocal(fd, localV4, 0);
  sockaddr_in remote = V4(remoteV4, 0);
  // Connected: the kernel hands us only datagrams from the far end.
  if (rc == 0 && connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) rc = -errno;
  return Finish(fd, rc);
}

// Stays unconnected, so one socket serves many peers and each outgoing datagram must name its
// destination. *boundV4 is 0 when BindLocal fell back to any address.
int Raw41OpenShared(std::uint32_t localV4, std::uint32_t* boundV4) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, kProtoIpv6);
  if (fd < 0) return -errno;
  int rc = BindLocal(fd, localV4, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (rc == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) rc = -errno;
  if (rc == 0 && boundV4) *boundV4 = bound.sin_addr.s_addr;
  return Finish(fd, rc);
}

// Port 0 lets the kernel choose one, which LocalPort then reports. With remoteV4 0 the socket
// stays unconnected and accepts datagrams from any sender.
int UdpOpen(std::uint32_t localV4, std::uint16_t port, std::uint32_t remoteV4,
            std::uint16_t remotePort) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return -errno;
  int rc = BindLocal(fd, localV4, port);
  if (rc == 0 && remoteV4 != 0) {
    sockaddr_in remote = V4(remoteV4, remotePort);
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) rc = -errno;
  }
  return Finish(fd, rc);
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return a.sin_port;
}

// 0 means either a failure or a socket bound to any address. Connecting such a socket makes the
// kernel fill in the source address it will use.
std::uint32_t LocalAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return a.sin_addr.s_addr;
}

// When on, the kernel may join equal-sized datagrams of a flow into one buffer, so receivers must
// split it by the segment size ReceiveBatch reports.
bool UdpSetGro(int fd, bool on) {
  int v = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_UDP, UDP_GRO, &v, sizeof v) == 0;
}

// On also makes the kernel refuse a datagram larger than the path MTU with EMSGSIZE; off lets it
// be fragmented.
int SetDontFragment(int fd, bool on) {
  int mode = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  return setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) == 0 ? 0 : -errno;
}

// The kernel answers IP_MTU for connected sockets alone; otherwise the result is 0.
int PathMtu(int fd) {
  int mtu = 0;
  socklen_t len = sizeof mtu;
  return getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) == 0 ? mtu : 0;
}

// Connecting a UDP socket sends nothing but does the route lookup, so a throwaway socket is enough
// to learn the kernel's current MTU for the destination.
int UdpPathMtu(std::uint32_t remoteV4, std::uint16_t remotePort) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return 0;
  sockaddr_in remote = V4(remoteV4, remotePort);
  int mtu = connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 ? PathMtu(fd) : 0;
  close(fd);
  return mtu;
}

int PeerPathMtu(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET)
    return 0;
  return UdpPathMtu(peer.sin_addr.s_addr, peer.sin_port);
}

void Close(int fd) {
  if (fd >= 0) close(fd);
}

int StopSignalOpen() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd >= 0 ? fd : -errno;
}

// An eventfd takes writes of exactly 8 bytes. WaitReady polls the descriptor without reading it,
// so one signal stays visible to all later waits.
void StopSignal(int fd) {
  std::uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
    // The counter cannot overflow from these few writes.
  }
}

// Don't-fragment belongs to the socket, not to a datagram. The lock keeps a second caller from
// switching it back on while this batch is still going out.
int SendWithoutDf(int fd, Datagram* batch, std::size_t count) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  int rc = SetDontFragment(fd, false);
  if (rc != 0) return rc;
  std::size_t sent = 0;
  while (sent < count) {
    int n = SendBatch(fd, batch + sent, count - sent);
    if (n <= 0) {
      // An error counts only if nothing went out. With 5 datagrams, a first call that takes 3 and
      // a second that fails, the result is 3 and the caller retries the rest.
      if (sent == 0) rc = n;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  SetDontFragment(fd, true);
  return sent ? static_cast<int>(sent) : rc;
}

// Returns how many datagrams the kernel took, which may be fewer than asked, also because of the
// cap at kMaxBatch. The arrays below must live until sendmmsg returns, since msgs points into
// them.
int SendBatch(int fd, Datagram* batch, std::size_t count) {
  if (count > kMaxBatch) count = kMaxBatch;
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in to[kMaxBatch];
  alignas(cmsghdr) std::uint8_t control[kMaxBatch][kCmsgRoom];
  for (std::size_t i = 0; i < count; ++i) {
    Datagram& d = batch[i];
    iov[i] = {d.data, d.len};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    // Without a destination the datagram goes to the connected peer.
    if (d.toV4 != 0) {
      to[i] = V4(d.toV4, d.toPort);
      msgs[i].msg_hdr.msg_name = &to[i];
      msgs[i].msg_hdr.msg_namelen = sizeof to[i];
    }
    // The kernel cuts the buffer into segments: len 3000 with segment 1400 goes out as 1400, 1400
    // and 200 bytes. Data that fits one segment is sent plainly.
    if (d.segment != 0 && d.len > d.segment) {
      std::memset(control[i], 0, kCmsgRoom);
      msgs[i].msg_hdr.msg_control = control[i];
      // Must be set before CMSG_FIRSTHDR, which returns null when the control length is too short.
      msgs[i].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::memcpy(CMSG_DATA(c), &d.segment, sizeof d.segment);
    }
  }
  for (;;) {
    int n = sendmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// Fills the first n entries of batch, n being the result; later entries keep their old fields.
// capacity[i] is the size of batch[i].data.
int ReceiveBatch(int fd, Datagram* batch, const std::size_t* capacity, std::size_t count) {
  if (count > kMaxBatch) count = kMaxBatch;
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in from[kMaxBatch];
  alignas(cmsghdr) std::uint8_t control[kMaxBatch][kCmsgRoom];
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = {batch[i].data, capacity[i]};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    // The kernel overwrites the name and control lengths with what it stored, so they are set anew
    // on every call.
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = kCmsgRoom;
  }
  int n;
  for (;;) {
    n = recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n >= 0) break;
    if (errno != EINTR) return -errno;
  }
  for (int i = 0; i < n; ++i) {
    Datagram& d = batch[i];
    const msghdr& h = msgs[i].msg_hdr;
    d.len = msgs[i].msg_len;
    d.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    d.segment = 0;
    d.fromV4 = h.msg_namelen >= sizeof(sockaddr_in) ? from[i].sin_addr.s_addr : 0;
    d.fromPort = h.msg_namelen >= sizeof(sockaddr_in) ? from[i].sin_port : 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        // A segment is reported only for joined data: len 2800 with size 1400 gives 1400, while a
        // lone 1400-byte datagram keeps 0.
        if (size > 0 && static_cast<std::size_t>(size) < d.len)
          d.segment = static_cast<std::uint16_t>(size);
      }
    }
  }
  return n;
}

long SendOne(int fd, const void* data, std::size_t len) {
  for (;;) {
    ssize_t n = send(fd, data, len, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// Returns 1 when fd is ready, 0 on timeout, 2 when fd shows only an error or hang-up, and -1 when
// stopped or when polling fails. Stop wins over readiness. A negative stop descriptor is ignored
// by poll, and a negative timeoutNs waits without limit.
int WaitReady(int fd, bool writable, int stop, long timeoutNs) {
  pollfd fds[2] = {{fd, static_cast<short>(writable ? POLLOUT : POLLIN), 0}, {stop, POLLIN, 0}};
  // 1,500,000,000 ns becomes 1 s and 500,000,000 ns; tv_nsec must stay below one second.
  timespec wait{timeoutNs / 1'000'000'000, timeoutNs % 1'000'000'000};
  for (;;) {
    int n = ppoll(fds, 2, timeoutNs < 0 ? nullptr : &wait, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents & POLLIN) return -1;
    if (n == 0) return 0;
    if (fds[0].revents & (POLLIN | POLLOUT)) return 1;
    return 2;
  }
}

// getrandom may deliver fewer bytes than asked, so the loop continues behind what has arrived.
// After an error the buffer may be partly filled.
int RandomBytes(void* out, std::size_t len) {
  auto* at = static_cast<std::uint8_t*>(out);
  while (len > 0) {
    ssize_t n = getrandom(at, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    at += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

long ReadPacket(int fd, void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = read(fd, buf, len);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// Header and packet go out in one writev, so the descriptor sees a single write. With hdrLen 0 the
// first entry is skipped and hdr is not used.
int WritePacket(int fd, const void* hdr, std::size_t hdrLen, const void* pkt, std::size_t len) {
  iovec iov[2] = {{const_cast<void*>(hdr), hdrLen}, {const_cast<void*>(pkt), len}};
  int first = hdrLen ? 0 : 1;
  for (;;) {
    if (writev(fd, iov + first, 2 - first) >= 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace v6tunnel::platform
