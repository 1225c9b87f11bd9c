// POSIX socket primitives for the socket-library bindings (net/win_sock.h).
// Every call returns a non-negative result, or on failure the negated socket-library error
// number (platform/socket_errors.h). Addresses and ports are in network byte order. Sockets
// are blocking and close-on-exec; a send never raises SIGPIPE; an interrupted call is
// restarted; a blocking call that runs out of its socket time-out fails with WSAETIMEDOUT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket_errors.h"

namespace v6tunnel::platform {

// family 2 = IPv4; type 1 = stream, 2 = datagram (the same numbers here and in the bindings).
int SocketOpen(int family, int type, int protocol) noexcept;
int SocketClose(int fd) noexcept;
int SocketConnect(int fd, std::uint32_t addr, std::uint16_t port) noexcept;
int SocketBind(int fd, std::uint32_t addr, std::uint16_t port) noexcept;
int SocketListen(int fd, int backlog) noexcept;
// The accepted socket; the peer's address and port when the pointers are given.
int SocketAccept(int fd, std::uint32_t* addr, std::uint16_t* port) noexcept;
int SocketLocalName(int fd, std::uint32_t* addr, std::uint16_t* port) noexcept;
int SocketPeerName(int fd, std::uint32_t* addr, std::uint16_t* port) noexcept;
// how: 0 receives, 1 sends, 2 both.
int SocketShutdown(int fd, int how) noexcept;
// Moves a listening socket to the top of the descriptor table and returns its new number (the
// old one when it cannot). A process that is killed has its files released in reverse order
// of their numbers, so the socket goes first, before slow ones such as tunnel devices, and
// its port can be bound again at once.
int SocketToTop(int fd) noexcept;

// flags: 1 out-of-band, 2 peek; other bits are ignored.
long SocketSend(int fd, const void* data, std::size_t len, int flags) noexcept;
long SocketRecv(int fd, void* data, std::size_t len, int flags) noexcept;
long SocketSendTo(int fd, const void* data, std::size_t len, int flags, std::uint32_t addr,
                  std::uint16_t port) noexcept;
long SocketRecvFrom(int fd, void* data, std::size_t len, int flags, std::uint32_t* addr,
                    std::uint16_t* port) noexcept;

// Send or receive time-out in milliseconds; 0 waits for ever.
int SocketSetTimeout(int fd, bool send, std::uint32_t ms) noexcept;
int SocketGetTimeout(int fd, bool send, std::uint32_t* ms) noexcept;
int SocketSetLinger(int fd, bool on, std::uint16_t seconds) noexcept;
enum class SocketFlag { kReuseAddr, kBroadcast, kKeepAlive };
int SocketSetFlag(int fd, SocketFlag flag, bool on) noexcept;

struct SocketPollEntry {
  int fd;
  bool wantRead, wantWrite, wantExcept;
  bool canRead, canWrite, hasExcept;  // filled by SocketPoll
};
// Waits until an entry is ready or the time-out (microseconds; negative waits for ever) ends;
// the number of ready entries.
int SocketPoll(SocketPollEntry* entries, std::size_t count, long long timeoutUs) noexcept;

// IPv4 addresses of a host name (thread-safe); 0 or the negated error (WSAHOST_NOT_FOUND,
// WSATRY_AGAIN, ...).
int ResolveIPv4(const char* name, std::uint32_t* addrs, std::size_t max, std::size_t* count,
                std::string* canonicalName) noexcept;
int LocalHostName(char* buffer, std::size_t len) noexcept;
// Dotted notation as the BSD routine reads it; 0xFFFFFFFF when the text is not an address.
std::uint32_t DottedToAddr(const char* text) noexcept;

}  // namespace v6tunnel::platform
