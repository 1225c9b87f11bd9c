// Blocking socket calls that wait in short slices. While the calling thread has a wait hook,
// connect, send, receive and the name look-up wait for readiness in slices of kWaitSliceMs and
// call the hook between slices (a window toolkit keeps its windows painted there); the hook
// may abandon the wait, and the call then fails with WSAEINTR. Without a hook they are the
// plain blocking calls of sockets.h. Results as in sockets.h: non-negative, or the negated
// socket-library error number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace v6tunnel::platform {

constexpr int kWaitSliceMs = 15;

class TBlockingWaitHook {
 public:
  virtual ~TBlockingWaitHook() = default;
  // Runs between slices on the waiting thread; false abandons the wait.
  virtual bool ContinueWaiting() = 0;
};

// The calling thread's hook (null: none); returns the one it replaces.
TBlockingWaitHook* SetBlockingWaitHook(TBlockingWaitHook* hook) noexcept;
TBlockingWaitHook* BlockingWaitHook() noexcept;

// Waits until the socket reads (or writes) or timeoutMs passes (0: no limit): 0, -WSAETIMEDOUT,
// -WSAEINTR when the hook abandoned the wait, or another negated error number.
int SocketWaitReady(int fd, bool write, std::uint32_t timeoutMs) noexcept;

// As SocketConnect, SocketSend, SocketRecv and ResolveIPv4; with a hook, they wait in slices.
// Send and receive keep to the socket's own time-outs; connect keeps to the kernel's.
int WaitingConnect(int fd, std::uint32_t addr, std::uint16_t port) noexcept;
long WaitingSend(int fd, const void* data, std::size_t len, int flags) noexcept;
long WaitingRecv(int fd, void* data, std::size_t len, int flags) noexcept;
int WaitingResolveIPv4(const char* name, std::uint32_t* addrs, std::size_t max, std::size_t* count,
                       std::string* canonicalName) noexcept;

}  // namespace v6tunnel::platform
