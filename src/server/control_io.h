// A control connection's bytes on a non-blocking socket, in clear or inside TLS.
#pragma once

#include <cstddef>
#include <memory>

#include "net/tls_channel.h"

namespace v6tunnel {

constexpr long kIoWouldBlock = -1;  // try again when the socket is ready (see wantWrite)
constexpr long kIoFailed = -2;      // the connection is broken

// The bytes read (> 0), 0 when the peer closed, or one of the two above; `wantWrite` says
// that TLS waits for the socket to take bytes before it can read on.
long ControlReceive(int fd, TTlsChannel* tls, char* data, std::size_t len, bool& wantWrite);
// The bytes sent (> 0), or one of the two above.
long ControlSend(int fd, TTlsChannel* tls, const char* data, std::size_t len);
// A server channel over the non-blocking socket.
std::unique_ptr<TTlsChannel> ServerChannel(int fd, std::shared_ptr<TTlsContext> context);

}  // namespace v6tunnel
