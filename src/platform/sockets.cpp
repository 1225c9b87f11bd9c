/*
 * Wraps the POSIX socket calls and the resolver, giving back failures as negated library numbers
 * so that a caller need only test the sign. Addresses go into a sockaddr_in through MakeAddr and
 * come out through TakeAddr, with no byte swapping on the way. The send and receive loops restart
 * after a signal and end in FailIo, which takes EAGAIN for an expired time-out, so they rely on
 * the descriptor being in blocking mode. Nothing is remembered between calls: descriptors belong
 * to the caller.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/socket_errors.h"

namespace v6tunnel::platform {

using namespace wsa;

namespace {

// Must directly follow the failed call, before anything else can change errno.
int Fail() noexcept { return -WinsockError(errno); }

// Sockets are blocking: EAGAIN from a send or receive means the socket's time-out ran out.
int FailIo() noexcept {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return -WSAETIMEDOUT;
  return Fail();
}

// The port must already be in network order: port 80 arrives as 0x5000 on a little-endian machine.
sockaddr_in MakeAddr(std::uint32_t addr, std::uint16_t port) noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = addr;
  return sa;
}

// Null pointers are skipped. A family other than IPv4 gives zeros, which includes a zeroed
// structure that the kernel did not fill in.
void TakeAddr(const sockaddr_in& sa, std::uint32_t* addr, std::uint16_t* port) noexcept {
  if (addr) *addr = sa.sin_family == AF_INET ? sa.sin_addr.s_addr : 0;
  if (port) *port = sa.sin_family == AF_INET ? sa.sin_port : 0;
}

// getsockname and getpeername share one signature, so the caller passes in the one to use.
int SocketName(int (*name)(int, sockaddr*, socklen_t*), int fd, std::uint32_t* addr,
               std::uint16_t* port) noexcept {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (name(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return Fail();
  TakeAddr(sa, addr, port);
  return 0;
}

// Translates bit by bit, so unknown bits never reach the kernel: 3 becomes MSG_OOB with MSG_PEEK,
// and 4 becomes 0.
int MsgFlags(int flags) noexcept {
  int f = 0;
  if (flags & 1) f |= MSG_OOB;
  if (flags & 2) f |= MSG_PEEK;
  return f;
}

}  // namespace

int SocketOpen(int family, int type, int protocol) noexcept {
  if (family != 2) return -WSAEAFNOSUPPORT;
  int t = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
  if (t < 0) return -WSAESOCKTNOSUPPORT;
  // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
  // could inherit the socket.
  int fd = ::socket(AF_INET, t | SOCK_CLOEXEC, protocol);
  return fd < 0 ? Fail() : fd;
}

// Linux releases the number even when close reports EINTR, so a failed close must not be repeated:
// the number may already belong to another file.
int SocketClose(int fd) noexcept { return ::close(fd) < 0 ? Fail() : 0; }

int SocketConnect(int fd, std::uint32_t addr, std::uint16_t port) noexcept {
  sockaddr_in sa = MakeAddr(addr, port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? Fail() : 0;
}

int SocketBind(int fd, std::uint32_t addr, std::uint16_t port) noexcept {
  sockaddr_in sa = MakeAddr(addr, port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? Fail() : 0;
}

int SocketListen(int fd, int backlog) noexcept { return ::listen(fd, backlog) < 0 ? Fail() : 0; }

int SocketAccept(int fd, std::uint32_t* addr, std::uint16_t* port) noexcept {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int s;
  do {
    // An accepted socket does not inherit close-on-exec from the listener, so it is asked for
    // again.
    s = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return Fail();
  TakeAddr(sa, addr, port);
  return s;
}

int SocketLocalName(int fd, std::uint32_t* addr, std::uint16_t* port) noexcept {
  return SocketName(::getsockname, fd, addr, port);
}

int SocketPeerName(int fd, std::uint32_t* addr, std::uint16_t* port) noexcept {
  return SocketName(::getpeername, fd, addr, port);
}

int SocketShutdown(int fd, int how) noexcept {
  int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
  if (h < 0) return -WSAEINVAL;
  return ::shutdown(fd, h) < 0 ? Fail() : 0;
}

long SocketSend(int fd, const void* data, std::size_t len, int flags) noexcept {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a signal that
    // would end the process by default.
    n = ::send(fd, data, len, MsgFlags(flags) | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? FailIo() : static_cast<long>(n);
}

long SocketRecv(int fd, void* data, std::size_t len, int flags) noexcept {
  ssize_t n;
  do {
    n = ::recv(fd, data, len, MsgFlags(flags));
  } while (n < 0 && errno == EINTR);
  // Zero is a normal result: on a stream it means that the peer has finished sending.
  return n < 0 ? FailIo() : static_cast<long>(n);
}

long SocketSendTo(int fd, const void* data, std::size_t len, int flags, std::uint32_t addr,
                  std::uint16_t port) noexcept {
  sockaddr_in sa = MakeAddr(addr, port);
  ssize_t n;
  do {
    n = ::sendto(fd, data, len, MsgFlags(flags) | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? FailIo() : static_cast<long>(n);
}

long SocketRecvFrom(int fd, void* data, std::size_t len, int flags, std::uint32_t* addr,
                    std::uint16_t* port) noexcept {
  // Starts zeroed because a stream socket may return data without a sender address; the caller
  // then gets address and port 0.
  sockaddr_in sa{};
  socklen_t salen = sizeof sa;
  ssize_t n;
  do {
    n = ::recvfrom(fd, data, len, MsgFlags(flags), reinterpret_cast<sockaddr*>(&sa), &salen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailIo();
  TakeAddr(sa, addr, port);
  return static_cast<long>(n);
}

int SocketSetTimeout(int fd, bool send, std::uint32_t ms) noexcept {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv) < 0 ? Fail()
                                                                                            : 0;
}

int SocketGetTimeout(int fd, bool send, std::uint32_t* ms) noexcept {
  timeval tv{};
  socklen_t len = sizeof tv;
  // On failure *ms keeps its old value.
  if (::getsockopt(fd, SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, &len) < 0) return Fail();
  *ms = static_cast<std::uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  return 0;
}

int SocketSetLinger(int fd, bool on, std::uint16_t seconds) noexcept {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  // With on set and 0 seconds, closing a TCP socket drops unsent data and resets the connection.
  l.l_linger = seconds;
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0 ? Fail() : 0;
}

int SocketSetFlag(int fd, SocketFlag flag, bool on) noexcept {
  int opt = flag == SocketFlag::kReuseAddr   ? SO_REUSEADDR
            : flag == SocketFlag::kBroadcast ? SO_BROADCAST
                                             : SO_KEEPALIVE;
  int v = on ? 1 : 0;
  return ::setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v) < 0 ? Fail() : 0;
}

// Translates the wishes into poll events, waits once, then turns the returned events into the
// three result flags. The sum counts conditions, so an entry that is both readable and writable
// adds 2.
int SocketPoll(SocketPollEntry* entries, std::size_t count, long long timeoutUs) noexcept {
  std::vector<pollfd> fds(count);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = entries[i].fd;
    fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) |
                                       (entries[i].wantWrite ? POLLOUT : 0) |
                                       (entries[i].wantExcept ? POLLPRI : 0));
  }
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeoutUs >= 0) {
    // 1500000 microseconds become 1 s and 500000000 ns. A time-out of 0 polls once without
    // waiting, and a negative one leaves tsp null, which waits without end.
    ts.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    ts.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
    tsp = &ts;
  }
  int n = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
  // A signal looks like an expired time-out, but the entries' result flags are not written in this
  // case.
  if (n < 0) return errno == EINTR ? 0 : Fail();
  int ready = 0;
  for (std::size_t i = 0; i < count; ++i) {
    short r = fds[i].revents;
    // One closed descriptor fails the whole call, and the entries after it keep their old result
    // flags.
    if (r & POLLNVAL) return -WSAENOTSOCK;
    // A closed or failed connection reads (and its read reports why).
    entries[i].canRead = entries[i].wantRead && (r & (POLLIN | POLLHUP | POLLERR));
    entries[i].canWrite = entries[i].wantWrite && (r & (POLLOUT | POLLHUP | POLLERR));
    entries[i].hasExcept = entries[i].wantExcept && (r & POLLPRI);
    ready += entries[i].canRead + entries[i].canWrite + entries[i].hasExcept;
  }
  return ready;
}

int ResolveIPv4(const char* name, std::uint32_t* addrs, std::size_t max, std::size_t* count,
                std::string* canonicalName) noexcept {
  *count = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno.
    if (rc == EAI_SYSTEM) return Fail();
    if (rc == EAI_AGAIN) return -WSATRY_AGAIN;
    if (rc == EAI_FAIL || rc == EAI_MEMORY) return -WSANO_RECOVERY;
    return -WSAHOST_NOT_FOUND;
  }
  try {
    // Copying the name can throw, which must not leave a noexcept function; the addresses are
    // still delivered without it.
    if (canonicalName) canonicalName->assign(res && res->ai_canonname ? res->ai_canonname : name);
  } catch (...) {
  }
  for (addrinfo* p = res; p && *count < max; p = p->ai_next) {
    if (p->ai_family != AF_INET || p->ai_addrlen < sizeof(sockaddr_in)) continue;
    std::uint32_t a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    // Repeats are dropped before they use up room: with max 2, the list A, A, B gives A and B.
    for (std::size_t i = 0; i < *count; ++i) seen = seen || addrs[i] == a;
    if (!seen) addrs[(*count)++] = a;
  }
  ::freeaddrinfo(res);
  return 0;
}

int LocalHostName(char* buffer, std::size_t len) noexcept {
  return ::gethostname(buffer, len) < 0 ? Fail() : 0;
}

std::uint32_t DottedToAddr(const char* text) noexcept { return ::inet_addr(text); }

int SocketToTop(int fd) noexcept {
  // Below a limit that keeps the table small; the descriptors made later take the lowest free
  // numbers, below it.
  rlimit limit{};
  if (fd < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return fd;
  const rlim_t top = limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
  // With a limit of 1024, descriptors from 960 up stay where they are and lower ones move to the
  // first free number from 960. Tables below 256 are left alone.
  if (top < 256 || static_cast<rlim_t>(fd) + 64 >= top) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(top - 64));
  if (high < 0) return fd;
  // Both numbers name the same socket, so listening never pauses. The caller must use the returned
  // number from here on.
  close(fd);
  return high;
}

}  // namespace v6tunnel::platform
