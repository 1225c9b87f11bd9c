/*
 * Reads the collector's address from the configuration file at start-up and sends each text to it
 * as one datagram. InitSysLog fills the shared address once; SendSyslog takes address and port
 * afresh for each message and opens and closes a socket of its own, so no socket is kept between
 * calls.
 */
#include "config/sys_log.h"

#include <array>
#include <atomic>
#include <bit>

#include "config/plinmisc.h"
#include "config/windosex.h"
#include "net/win_sock.h"
#include "platform/files.h"

namespace v6tunnel {
namespace {

// 127.0.0.1 in network byte order: the first byte in memory is 127.
constexpr IPv4Value kLoopback = std::bit_cast<IPv4Value>(std::array<std::uint8_t, 4>{127, 0, 0, 1});

// Holds the loopback address from the start, so a message sent before InitSysLog goes to the local
// machine. It is atomic because a sender may run while another thread sets it.
std::atomic<IPv4Value> host{kLoopback};
std::atomic<std::uint16_t> port{SyslogPort};
bool host_read = false;

void ReadHost() {
  ShortString text = ReadConfigString("syslog", "host", IPv4ToText(kLoopback));
  host = TextToIPv4(text);
  host_read = true;
}

constexpr const char* kSyslogKeys[] = {"host"};

}  // namespace

std::span<const char* const> SyslogKeys() noexcept { return kSyslogKeys; }

void InitSysLog() {
  InitPlinMisc();
  if (!host_read) ReadHost();
}

IPv4Value SyslogHost() noexcept { return host; }

void SendSyslog(const ShortString& text) noexcept {
  TSocket s = winsock::socket(winsock::AfInet, winsock::SockDgram, 0);
  if (s == winsock::InvalidSocket) return;

  winsock::TSockAddrIn to{};
  to.Family = winsock::AfInet;
  to.Port = winsock::htons(port);
  to.Addr = host;

  ShortString module;
  try {
    module.Assign(platform::ModuleFileName(), ShortString::kMax - 1);
  } catch (...) {
    // Out of memory: the tag stays empty.
  }
  // Directory and extension are dropped: for a module "/opt/v6/tunnel.bin" the text "up" goes out
  // as "tunnel up", 9 bytes. With an empty tag the datagram begins with the space.
  ShortString datagram = ExtractBaseName(module);
  datagram.Append(" ");
  datagram.Append(text.view());

  winsock::sendto(s, datagram.data(), static_cast<int>(datagram.size()), 0,
                  reinterpret_cast<const winsock::TSockAddr*>(&to), sizeof to);
  winsock::closesocket(s);
}

namespace sys_log_testing {
void SetPort(std::uint16_t p) noexcept { port = p ? p : SyslogPort; }
void SetHost(IPv4Value h) noexcept { host = h; }
void ReloadHost() { ReadHost(); }
}  // namespace sys_log_testing

}  // namespace v6tunnel
