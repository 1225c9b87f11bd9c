/*
 * Lets a thread's hook run while connect, send, receive and the IPv4 look-up wait. Each Waiting
 * call tests the thread's hook first and, with none set, hands the same arguments to the plain
 * call. With one, the socket calls try the operation without blocking and, when it is not ready,
 * go through SocketWaitReady, which polls in slices and asks the hook between them. A look-up has
 * no descriptor to poll, so it runs on a detached thread while the caller waits on a condition
 * variable in equal slices. The hook is only borrowed, so it must outlive its time as the thread's
 * hook.
 */
#include "platform/socket_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket_errors.h"
#include "platform/sockets.h"

namespace v6tunnel::platform {
namespace {

using namespace wsa;

thread_local TBlockingWaitHook* waitHook = nullptr;

int Fail() noexcept { return -WinsockError(errno); }

using Clock = std::chrono::steady_clock;

// MSG_DONTWAIT applies to the one call, so the descriptor stays in blocking mode for its other
// users.
int MsgFlags(int flags) noexcept {
  int f = MSG_DONTWAIT;
  if (flags & 1) f |= MSG_OOB;
  if (flags & 2) f |= MSG_PEEK;
  return f;
}

// The time-out set on the socket for that direction (0: none).
std::uint32_t SocketTimeout(int fd, bool send) noexcept {
  // A failed query counts as no limit.
  std::uint32_t ms = 0;
  return SocketGetTimeout(fd, send, &ms) < 0 ? 0 : ms;
}

}  // namespace

// The returned hook lets nested users put the outer one back when they finish.
TBlockingWaitHook* SetBlockingWaitHook(TBlockingWaitHook* hook) noexcept {
  TBlockingWaitHook* previous = waitHook;
  waitHook = hook;
  return previous;
}

TBlockingWaitHook* BlockingWaitHook() noexcept { return waitHook; }

int SocketWaitReady(int fd, bool write, std::uint32_t timeoutMs) noexcept {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Without a hook there is nothing to run between slices, so poll may wait without end (-1).
    int slice = waitHook ? kWaitSliceMs : -1;
    if (timeoutMs != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return -WSAETIMEDOUT;
      // The last slice shrinks to the time left: a 40 ms limit gives slices of about 15, 15 and 10
      // ms.
      if (slice < 0 || left < slice) slice = static_cast<int>(left);
    }
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, slice);
    // A signal merely ends the slice early; the fixed deadline keeps repeated signals from
    // stretching the wait.
    if (n < 0 && errno != EINTR) return Fail();
    if (n > 0)
      return (p.revents & POLLNVAL) ? -WSAENOTSOCK : 0;  // errors and hang-ups show in the call
    if (waitHook && !waitHook->ContinueWaiting()) return -WSAEINTR;
  }
}

int WaitingConnect(int fd, std::uint32_t addr, std::uint16_t port) noexcept {
  if (!waitHook) return SocketConnect(fd, addr, port);
  // Connect has no per-call flag for not blocking, so the descriptor itself is switched and its
  // old flags are put back once the attempt is over or abandoned.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail();
  int rc = SocketConnect(fd, addr, port);
  if (rc == -WSAEINPROGRESS) {
    rc = SocketWaitReady(fd, true, 0);  // the kernel ends an unanswered attempt
    if (rc == 0) {
      int error = 0;
      socklen_t len = sizeof error;
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) error = errno;
      rc = error == 0 ? 0 : -WinsockError(error);
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return rc;
}

long WaitingSend(int fd, const void* data, std::size_t len, int flags) noexcept {
  if (!waitHook) return SocketSend(fd, data, len, flags);
  const std::uint32_t timeout = SocketTimeout(fd, true);
  for (;;) {
    // The first try comes before any wait. The count returned can be smaller than len, and the
    // caller then sends the rest.
    const ssize_t n = ::send(fd, data, len, MsgFlags(flags) | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Fail();
    if (const int rc = SocketWaitReady(fd, true, timeout); rc < 0) return rc;
  }
}

long WaitingRecv(int fd, void* data, std::size_t len, int flags) noexcept {
  if (!waitHook) return SocketRecv(fd, data, len, flags);
  const std::uint32_t timeout = SocketTimeout(fd, false);
  for (;;) {
    const ssize_t n = ::recv(fd, data, len, MsgFlags(flags));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Fail();
    if (const int rc = SocketWaitReady(fd, false, timeout); rc < 0) return rc;
  }
}

int WaitingResolveIPv4(const char* name, std::uint32_t* addrs, std::size_t max, std::size_t* count,
                       std::string* canonicalName) noexcept {
  if (!waitHook || !name) return ResolveIPv4(name, addrs, max, count, canonicalName);
  // The look-up runs on a thread of its own; an abandoned one finishes there unheard.
  struct Lookup {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    std::vector<std::uint32_t> addrs;
    std::size_t count = 0;
    std::string name, canonical;
  };
  // Thread and caller share ownership, so the last one to finish frees the state. The thread
  // writes only here, since the caller's buffers may be gone after an abandoned wait.
  std::shared_ptr<Lookup> lookup;
  try {
    lookup = std::make_shared<Lookup>();
    lookup->addrs.resize(max);
    lookup->name = name;
    std::thread([lookup] {
      std::string canonical;
      // Runs without the lock; the caller reads these results only after it has seen finished
      // under the mutex.
      const int rc = ResolveIPv4(lookup->name.c_str(), lookup->addrs.data(), lookup->addrs.size(),
                                 &lookup->count, &canonical);
      std::lock_guard<std::mutex> lock(lookup->mu);
      lookup->rc = rc;
      lookup->canonical.swap(canonical);
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (...) {
    // Without memory or a thread to spare, the look-up still happens, but blocks without calling
    // the hook.
    return ResolveIPv4(name, addrs, max, count, canonicalName);
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  while (!lookup->done.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs),
                                [&] { return lookup->finished; })) {
    // The hook runs unlocked so that the look-up can deliver its result meanwhile.
    lock.unlock();
    const bool goOn = waitHook->ContinueWaiting();
    lock.lock();
    // A result that arrived while the hook ran is used even if the hook asked to stop.
    if (!goOn && !lookup->finished) {
      *count = 0;
      return -WSAEINTR;
    }
  }
  *count = lookup->count;
  for (std::size_t i = 0; i < lookup->count; ++i) addrs[i] = lookup->addrs[i];
  if (canonicalName) {
    try {
      *canonicalName = lookup->canonical;
    } catch (...) {
    }
  }
  return lookup->rc;
}

}  // namespace v6tunnel::platform
