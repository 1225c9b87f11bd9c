/*
 * Gives the socket calls their library-style names and error habits on top of the platform layer.
 * A call checks its arguments, unpacks any address with TakeAddrIn, runs the platform function and
 * passes the result through Check, which turns a negated error number into SocketError plus the
 * thread's last error. PutAddrIn packs addresses on the way out. A process-wide start count,
 * raised by WSAStartup and lowered by WSACleanup, gates socket, gethostbyname and gethostname. The
 * test hooks at the end work through the same shared atomics and the locked description.
 */
#include "net/win_sock.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "net/socket_links.h"
#include "platform/socket_wait.h"
#include "platform/sockets.h"

namespace v6tunnel {
namespace winsock {
namespace {

constexpr char kDefaultDescription[] = "v6tunnel sockets 1.1 over POSIX";

std::atomic<int> startCount{0};
std::atomic<int> startupError{0};
// Packing both halves in one atomic lets closesocket match and clear the request in a single step;
// 0 means none is set.
std::atomic<std::int64_t> failNextClose{0};  // socket << 32 | error
std::atomic<int> startupCalls{0}, cleanupCalls{0}, lookupCalls{0};
std::mutex descriptionLock;
std::string description = kDefaultDescription;

// Per thread, so a failure in one thread cannot overwrite the number another is about to read.
// Successful calls leave it as it was.
thread_local int lastError = 0;

int Fail(int error) noexcept {
  lastError = error;
  return SocketError;
}

// A platform result: non-negative passes, a negated error number becomes the last error.
long Check(long rc) noexcept {
  if (rc < 0) {
    // A result of -10054 stores 10054 and returns -1.
    lastError = static_cast<int>(-rc);
    return SocketError;
  }
  return rc;
}

bool Started() noexcept { return startCount.load() > 0; }

// The IPv4 address of a 16-byte socket address, or an error.
int TakeAddrIn(const TSockAddr* name, int nameLen, std::uint32_t* addr,
               std::uint16_t* port) noexcept {
  if (!name || nameLen < static_cast<int>(sizeof(TSockAddrIn))) return WSAEFAULT;
  TSockAddrIn in;
  // Copied rather than cast, so the caller's buffer needs no particular alignment.
  std::memcpy(&in, name, sizeof in);
  if (in.Family != AfInet) return WSAEAFNOSUPPORT;
  *addr = in.Addr;
  *port = in.Port;
  return 0;
}

// A null name means the caller does not want the address and counts as success. Otherwise nameLen
// gives the room on entry and the bytes used on return.
int PutAddrIn(TSockAddr* name, int* nameLen, std::uint32_t addr, std::uint16_t port) noexcept {
  if (!name) return 0;
  if (!nameLen || *nameLen < static_cast<int>(sizeof(TSockAddrIn))) return WSAEFAULT;
  TSockAddrIn in{};
  in.Family = AfInet;
  in.Port = port;
  in.Addr = addr;
  std::memcpy(name, &in, sizeof in);
  *nameLen = sizeof in;
  return 0;
}

// A null buffer is acceptable when the length is 0.
bool BadBuffer(const char* buf, int len) noexcept { return len < 0 || (len > 0 && !buf); }

}  // namespace

int WSAStartup(std::uint16_t versionRequested, TWSAData* data) noexcept {
  startupCalls++;
  // A set test error wins over the argument checks. The start count rises only at the end, so a
  // failed start needs no WSACleanup.
  if (int e = startupError.load()) return e;
  if (!data) return WSAEFAULT;
  // The major version is in the low byte: 0x0101 passes, 0x0200 has 0 there and is refused.
  // Whatever passes is answered with 1.1.
  if ((versionRequested & 0xFF) < 1) return WSAVERNOTSUPPORTED;
  std::memset(data, 0, sizeof *data);
  data->Version = 0x0101;
  data->HighVersion = 0x0101;
  {
    std::lock_guard<std::mutex> lock(descriptionLock);
    // The memset above leaves the last byte zero, so a description cut to fit stays terminated.
    std::strncpy(data->Description, description.c_str(), sizeof data->Description - 1);
  }
  std::strncpy(data->SystemStatus, "Running", sizeof data->SystemStatus - 1);
  data->MaxSockets = 0xFFFF;
  data->MaxUdpDatagram = 65507;
  startCount++;
  return 0;
}

int WSACleanup() noexcept {
  cleanupCalls++;
  int n = startCount.load();
  // A failed exchange reloads n, so the count never drops below zero. If two threads race at a
  // count of 1, one takes it to 0 and the other then sees 0 and fails. After a success n still
  // holds the old, positive value.
  while (n > 0 && !startCount.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0 ? 0 : Fail(kNotStartedError);
}

int WSAGetLastError() noexcept { return lastError; }
void WSASetLastError(int error) noexcept { lastError = error; }

TSocket socket(int family, int type, int protocol) noexcept {
  if (!Started()) return Fail(kNotStartedError);
  return static_cast<TSocket>(Check(platform::SocketOpen(family, type, protocol)));
}

int closesocket(TSocket s) noexcept {
  std::int64_t f = failNextClose.load();
  // The exchange makes the request one-shot: of several threads closing this socket, only one
  // consumes it. The socket itself stays open.
  if (f != 0 && static_cast<TSocket>(f >> 32) == s && failNextClose.compare_exchange_strong(f, 0)) {
    return Fail(static_cast<int>(f & 0xFFFFFFFF));
  }
  // Must come before the close: once closed, the same number may be given to a new socket in
  // another thread.
  net_detail::ForgetSocketLink(s);
  return static_cast<int>(Check(platform::SocketClose(s)));
}

int connect(TSocket s, const TSockAddr* name, int nameLen) noexcept {
  std::uint32_t addr;
  std::uint16_t port;
  if (int e = TakeAddrIn(name, nameLen, &addr, &port)) return Fail(e);
  return static_cast<int>(Check(platform::WaitingConnect(s, addr, port)));
}

int shutdown(TSocket s, int how) noexcept {
  return static_cast<int>(Check(platform::SocketShutdown(s, how)));
}

int send(TSocket s, const char* buf, int len, int flags) noexcept {
  if (BadBuffer(buf, len)) return Fail(WSAEFAULT);
  return static_cast<int>(
      Check(platform::WaitingSend(s, buf, static_cast<std::size_t>(len), flags)));
}

int recv(TSocket s, char* buf, int len, int flags) noexcept {
  if (BadBuffer(buf, len)) return Fail(WSAEFAULT);
  return static_cast<int>(
      Check(platform::WaitingRecv(s, buf, static_cast<std::size_t>(len), flags)));
}

int sendto(TSocket s, const char* buf, int len, int flags, const TSockAddr* to,
           int toLen) noexcept {
  if (BadBuffer(buf, len)) return Fail(WSAEFAULT);
  // Without a destination this is a plain send to the connected peer.
  if (!to) return send(s, buf, len, flags);
  std::uint32_t addr;
  std::uint16_t port;
  if (int e = TakeAddrIn(to, toLen, &addr, &port)) return Fail(e);
  return static_cast<int>(
      Check(platform::SocketSendTo(s, buf, static_cast<std::size_t>(len), flags, addr, port)));
}

int setsockopt(TSocket s, int level, int option, const char* value, int valueLen) noexcept {
  if (level != SolSocket) return Fail(WSAENOPROTOOPT);
  if (!value || valueLen < 1) return Fail(WSAEFAULT);
  std::uint32_t word = 0;
  // Values shorter than four bytes are accepted for the on/off flags, where only zero or non-zero
  // counts: a single byte of 1 switches the flag on.
  std::memcpy(&word, value, valueLen >= 4 ? 4 : static_cast<std::size_t>(valueLen));
  switch (option) {
    case SoSndTimeo:
    case SoRcvTimeo:
      // A time-out is a number of milliseconds, so a partial word would be misread.
      if (valueLen < 4) return Fail(WSAEFAULT);
      return static_cast<int>(Check(platform::SocketSetTimeout(s, option == SoSndTimeo, word)));
    case SoLinger: {
      if (valueLen < static_cast<int>(sizeof(TLinger))) return Fail(WSAEFAULT);
      TLinger l;
      std::memcpy(&l, value, sizeof l);
      return static_cast<int>(Check(platform::SocketSetLinger(s, l.OnOff != 0, l.Seconds)));
    }
    case SoReuseAddr:
    case SoBroadcast:
    case SoKeepAlive: {
      platform::SocketFlag f = option == SoReuseAddr   ? platform::SocketFlag::kReuseAddr
                               : option == SoBroadcast ? platform::SocketFlag::kBroadcast
                                                       : platform::SocketFlag::kKeepAlive;
      return static_cast<int>(Check(platform::SocketSetFlag(s, f, word != 0)));
    }
    default:
      return Fail(WSAENOPROTOOPT);
  }
}

THostEnt* gethostbyname(const char* name) noexcept {
  if (!Started()) {
    lastError = kNotStartedError;
    return nullptr;
  }
  lookupCalls++;
  if (!name) {
    lastError = WSAEFAULT;
    return nullptr;
  }
  constexpr std::size_t kMaxAddrs = 35;
  struct Result {
    char name[256];
    std::uint32_t addrs[kMaxAddrs];
    char* list[kMaxAddrs + 1];
    char* aliases[1];
    THostEnt ent;
  };
  // The returned entry points into this same object, which is why it must outlive the call; a
  // later successful look-up in the thread overwrites it.
  thread_local Result r;
  std::size_t count = 0;
  std::string canonical;
  int rc = platform::WaitingResolveIPv4(name, r.addrs, kMaxAddrs, &count, &canonical);
  if (rc < 0 || count == 0) {
    // A look-up that succeeds without finding an address is reported as host not found.
    lastError = rc < 0 ? -rc : WSAHOST_NOT_FOUND;
    return nullptr;
  }
  // Names longer than 255 characters are cut.
  std::strncpy(r.name, canonical.c_str(), sizeof r.name - 1);
  r.name[sizeof r.name - 1] = '\0';
  // Two addresses fill list[0] and list[1], and list[2] becomes the closing null; the extra slot
  // in list keeps room for it even with kMaxAddrs results.
  for (std::size_t i = 0; i < count; ++i) r.list[i] = reinterpret_cast<char*>(&r.addrs[i]);
  r.list[count] = nullptr;
  r.aliases[0] = nullptr;
  r.ent = THostEnt{r.name, r.aliases, static_cast<std::int16_t>(AfInet), 4, r.list};
  return &r.ent;
}

int gethostname(char* name, int nameLen) noexcept {
  if (!Started()) return Fail(kNotStartedError);
  if (!name || nameLen <= 0) return Fail(WSAEFAULT);
  char buf[256] = {};
  if (Check(platform::LocalHostName(buf, sizeof buf - 1)) < 0) return SocketError;
  std::size_t n = std::strlen(buf);
  // The terminator counts too: "host" needs a nameLen of at least 5. A name that does not fit is
  // refused, not cut.
  if (n + 1 > static_cast<std::size_t>(nameLen)) return Fail(WSAEFAULT);
  std::memcpy(name, buf, n + 1);
  return 0;
}

// Needs no started library and leaves the last error alone.
std::uint32_t inet_addr(const char* text) noexcept {
  return text ? platform::DottedToAddr(text) : InaddrNone;
}

int bind(TSocket s, const TSockAddr* name, int nameLen) noexcept {
  std::uint32_t addr;
  std::uint16_t port;
  if (int e = TakeAddrIn(name, nameLen, &addr, &port)) return Fail(e);
  return static_cast<int>(Check(platform::SocketBind(s, addr, port)));
}

int listen(TSocket s, int backlog) noexcept {
  return static_cast<int>(Check(platform::SocketListen(s, backlog)));
}

TSocket accept(TSocket s, TSockAddr* addr, int* addrLen) noexcept {
  // Checked before accepting, since failing afterwards would lose a connection already taken from
  // the queue.
  if (addr && (!addrLen || *addrLen < static_cast<int>(sizeof(TSockAddrIn))))
    return Fail(WSAEFAULT);
  std::uint32_t a = 0;
  std::uint16_t p = 0;
  long rc = Check(platform::SocketAccept(s, &a, &p));
  // The result can be ignored: the room was checked above, and a null addr is skipped.
  if (rc >= 0) PutAddrIn(addr, addrLen, a, p);
  return static_cast<TSocket>(rc);
}

int getsockname(TSocket s, TSockAddr* name, int* nameLen) noexcept {
  // Here the address is the whole point of the call, so a null name is an error, unlike in
  // PutAddrIn.
  if (!name || !nameLen || *nameLen < static_cast<int>(sizeof(TSockAddrIn))) return Fail(WSAEFAULT);
  std::uint32_t a = 0;
  std::uint16_t p = 0;
  if (Check(platform::SocketLocalName(s, &a, &p)) < 0) return SocketError;
  return PutAddrIn(name, nameLen, a, p);
}

int recvfrom(TSocket s, char* buf, int len, int flags, TSockAddr* from, int* fromLen) noexcept {
  if (BadBuffer(buf, len)) return Fail(WSAEFAULT);
  // Checked before receiving, so a bad address buffer does not cost the caller a datagram.
  if (from && (!fromLen || *fromLen < static_cast<int>(sizeof(TSockAddrIn))))
    return Fail(WSAEFAULT);
  std::uint32_t a = 0;
  std::uint16_t p = 0;
  long rc = Check(platform::SocketRecvFrom(s, buf, static_cast<std::size_t>(len), flags, &a, &p));
  if (rc >= 0) PutAddrIn(from, fromLen, a, p);
  return static_cast<int>(rc);
}

}  // namespace winsock

void net_detail::SetLastSocketError(int error) noexcept { winsock::lastError = error; }

namespace winsock_testing {

// Stays in force for later starts until set back to 0.
void SetStartupError(int error) noexcept { winsock::startupError = error; }

void SetDescription(const char* text) noexcept {
  // WSAStartup copies the text under the same lock, so it cannot see a half-replaced string.
  std::lock_guard<std::mutex> lock(winsock::descriptionLock);
  // The assignment may allocate and throw, which must not leave a noexcept function; the failure
  // is swallowed.
  try {
    winsock::description = text ? text : winsock::kDefaultDescription;
  } catch (...) {
  }
}

void FailNextClose(TSocket s, int error) noexcept {
  // The error goes through an unsigned type so that sign extension cannot spill into the socket
  // half. Socket 5 with error 10054 is stored as 5 << 32 | 10054.
  winsock::failNextClose =
      error ? (static_cast<std::int64_t>(s) << 32) | static_cast<std::uint32_t>(error) : 0;
}
int StartupCalls() noexcept { return winsock::startupCalls; }
int CleanupCalls() noexcept { return winsock::cleanupCalls; }
int LookupCalls() noexcept { return winsock::lookupCalls; }

std::uint32_t SocketTimeoutMs(TSocket s, bool send) noexcept {
  std::uint32_t ms = 0;
  // All ones marks a failed query, because 0 already means no time-out.
  return platform::SocketGetTimeout(s, send, &ms) < 0 ? 0xFFFFFFFFu : ms;
}

}  // namespace winsock_testing
}  // namespace v6tunnel
