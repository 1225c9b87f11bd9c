// The connection opener: a "host:port" text becomes an open TCP connection presented as an
// input and an output text stream sharing one socket. Also starts the socket library lazily
// (first connection attempt) and releases it at program exit.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/text_stream.h"
#include "net/win_sock.h"
#include "util/short_string.h"

namespace v6tunnel {

// Installs the exit hook that releases the socket library at program end. Idempotent.
void InitSockfile() noexcept;

// Opens target "host:port" (no port or port 0: 23; only the low 16 bits count; a host that
// begins with a digit is dotted notation, never looked up). True when connected and both
// streams are open; false otherwise, with no message and both streams untouched.
bool OpenSocketText(const ShortString& target, TextRec& in, TextRec& out, bool autoFlush,
                    std::int32_t sendTimeout, std::int32_t recvTimeout) noexcept;
// Sets the time-outs on a connected socket and binds and opens both streams on it. Always true.
bool AttachSocketText(TSocket s, TextRec& in, TextRec& out, bool autoFlush,
                      std::int32_t sendTimeout, std::int32_t recvTimeout) noexcept;
// Time-outs in seconds; 0 or less leaves that direction alone.
void SetSocketTimeouts(TSocket s, std::int32_t sendTimeout, std::int32_t recvTimeout) noexcept;

// Starts the library (shows "Error starting winsock" on failure); StopSockets releases it.
void StartSockets() noexcept;
void StopSockets() noexcept;
bool SocketsStarted() noexcept;
// Factor from seconds to the library's time-out words: 1000, or 1 for a "Zarvoke" library.
std::int32_t TimeoutUnit() noexcept;

// The target split into host and port (port in host byte order).
struct SocketTarget {
  ShortString Host;
  std::uint16_t Port;
};
SocketTarget ParseSocketTarget(const ShortString& target) noexcept;
// The host's IPv4 address in network byte order; 0 when it has none.
std::uint32_t ResolveSocketHost(const ShortString& host) noexcept;

// Shows a warning message box with no owner window. The default writes to stderr.
using SockfileMessageBox = void (*)(std::string_view text, std::string_view caption);
void SetSockfileMessageBox(SockfileMessageBox hook) noexcept;

// What runs at program exit: releases the library if it was started.
void SockfileExitHook() noexcept;

}  // namespace v6tunnel
