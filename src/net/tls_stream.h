// TLS inside a connection's socket text streams: once a channel is set, both streams read and
// write through it (the socket's time-outs and wait hook still bound every wait), and the
// first close sends close_notify before the socket goes. The caller keeps the channel until
// both streams are closed.
#pragma once

#include "net/text_stream.h"
#include "net/tls_channel.h"
#include "net/win_sock.h"

namespace v6tunnel {

// The transport of a blocking socket of the socket library.
TTlsTransport SocketTransport(TSocket s);
// Routes both streams of the socket through `channel` (null: back to the plain socket).
void SecureSocketText(TextRec& in, TextRec& out, TTlsChannel* channel) noexcept;

}  // namespace v6tunnel
