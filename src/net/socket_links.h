// Which stream binding owns each open socket: lets the two streams of one connection close
// their shared socket once, and keeps a stream away from a descriptor number reused later.
#pragma once

#include <cstdint>

#include "net/win_sock.h"

namespace v6tunnel::net_detail {

// The link of an open socket (a new one when the socket has none yet).
std::uint64_t JoinSocketLink(TSocket s) noexcept;
// True while the socket is open under that link.
bool SocketLinkAlive(TSocket s, std::uint64_t link) noexcept;
// The socket is gone (closed by closesocket).
void ForgetSocketLink(TSocket s) noexcept;

// Sets the calling thread's WSAGetLastError value.
void SetLastSocketError(int error) noexcept;

}  // namespace v6tunnel::net_detail
