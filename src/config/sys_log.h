// Syslog sender: each message is one plain UDP datagram, "<program base name> <text>" cut at
// 255 bytes, with no header and no line end, sent to the collector named in plindor.ini.
// Fire and forget: every failure is silent. Sending needs the socket library started.
#pragma once

#include <cstdint>
#include <span>

#include "util/addrtext.h"
#include "util/short_string.h"

namespace v6tunnel {

constexpr std::uint16_t SyslogPort = 514;

// Start-up (runs InitPlinMisc first if it has not run): reads "host" of section "syslog" (dotted
// IPv4 only; the default is 127.0.0.1, anything not starting with a digit gives 0.0.0.0). Runs
// once; later changes to the file take effect at the next start.
void InitSysLog();

// The keys of section "syslog" read here.
std::span<const char* const> SyslogKeys() noexcept;

// The collector address (network byte order).
IPv4Value SyslogHost() noexcept;

void SendSyslog(const ShortString& text) noexcept;

namespace sys_log_testing {
// Sends to another collector port (0 restores 514), so tests can bind a port of their own.
void SetPort(std::uint16_t port) noexcept;
void SetHost(IPv4Value host) noexcept;
// Reads the collector address from plindor.ini again, as a new start would.
void ReloadHost();
}  // namespace sys_log_testing

}  // namespace v6tunnel
