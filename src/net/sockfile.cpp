/*
 * Connects to a host and port given as text and binds an input and an output stream to the socket.
 * OpenSocketText parses, resolves and connects, then hands over to AttachSocketText, which can
 * also be given an already connected socket. Both start the socket library on demand, and the
 * started flag tells the exit hook whether there is anything to release.
 */
#include "net/sockfile.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/strstuff.h"

namespace v6tunnel {
namespace {

constexpr std::uint16_t kDefaultPort = 23;

bool socketsStarted = false;
std::int32_t timeoutUnit = 1000;
std::atomic<bool> hookInstalled{false};

void StderrMessageBox(std::string_view text, std::string_view caption) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
               static_cast<int>(text.size()), text.data());
}

std::atomic<SockfileMessageBox> messageBox{StderrMessageBox};

void AtExit() { SockfileExitHook(); }

void SetTimeout(TSocket s, int option, std::int32_t seconds) noexcept {
  // Two 32-bit words: the time-out in the library's unit, then 0.
  std::uint32_t value[2] = {
      static_cast<std::uint32_t>(seconds) * static_cast<std::uint32_t>(timeoutUnit), 0};
  winsock::setsockopt(s, winsock::SolSocket, option, reinterpret_cast<const char*>(value),
                      sizeof value);
}

}  // namespace

void InitSockfile() noexcept {
  // exchange returns the old value, so only the first call registers the hook.
  if (!hookInstalled.exchange(true)) std::atexit(AtExit);
}

void SockfileExitHook() noexcept { StopSockets(); }

void SetSockfileMessageBox(SockfileMessageBox hook) noexcept {
  messageBox = hook ? hook : StderrMessageBox;
}

void StartSockets() noexcept {
  winsock::TWSAData data;
  std::memset(&data, 0, sizeof data);
  if (winsock::WSAStartup(0x0101, &data) != 0) {
    messageBox.load()("Error starting winsock", "Sockfile unit");
    // The flag stays false, so the next open or attach tries to start the library again.
    return;
  }
  socketsStarted = true;
  timeoutUnit = 1000;
  // Terminates the text within its array before it is compared as a string.
  data.Description[sizeof data.Description - 1] = '\0';
  if (std::strncmp(data.Description, "Zarvoke", 7) == 0) timeoutUnit = 1;
}

void StopSockets() noexcept {
  if (socketsStarted) winsock::WSACleanup();
  socketsStarted = false;
}

bool SocketsStarted() noexcept { return socketsStarted; }
std::int32_t TimeoutUnit() noexcept { return timeoutUnit; }

SocketTarget ParseSocketTarget(const ShortString& target) noexcept {
  ShortString rest = target;
  SocketTarget t{SplitAt(rest, ':'), 0};
  std::int32_t port = TextToInt(rest);
  // Text without a usable number gives 0 and so port 23; 65616 is cut to its low 16 bits, 80.
  t.Port = port == 0 ? kDefaultPort : static_cast<std::uint16_t>(port & 0xFFFF);
  return t;
}

std::uint32_t ResolveSocketHost(const ShortString& host) noexcept {
  if (host.empty()) return 0;
  if (host[0] >= '0' && host[0] <= '9') return winsock::inet_addr(host.c_str());
  winsock::THostEnt* h = winsock::gethostbyname(host.c_str());
  // Only 4-byte addresses fit the IPv4 result, which is copied as it stands and so keeps network
  // byte order.
  if (!h || !h->AddrList || !h->AddrList[0] || h->Length != 4) return 0;
  std::uint32_t addr;
  std::memcpy(&addr, h->AddrList[0], sizeof addr);
  return addr;
}

bool OpenSocketText(const ShortString& target, TextRec& in, TextRec& out, bool autoFlush,
                    std::int32_t sendTimeout, std::int32_t recvTimeout) noexcept {
  if (!socketsStarted) StartSockets();
  SocketTarget t = ParseSocketTarget(target);
  std::uint32_t addr = ResolveSocketHost(t.Host);
  if (addr == 0) return false;
  TSocket s = winsock::socket(winsock::AfInet, winsock::SockStream, 0);
  if (s == winsock::InvalidSocket) return false;
  winsock::TSockAddrIn sa{};
  sa.Family = winsock::AfInet;
  sa.Port = winsock::htons(t.Port);
  sa.Addr = addr;
  if (winsock::connect(s, reinterpret_cast<const winsock::TSockAddr*>(&sa), sizeof sa) < 0) {
    // No stream owns the socket yet, so it must be closed here.
    winsock::closesocket(s);
    return false;
  }
  return AttachSocketText(s, in, out, autoFlush, sendTimeout, recvTimeout);
}

bool AttachSocketText(TSocket s, TextRec& in, TextRec& out, bool autoFlush,
                      std::int32_t sendTimeout, std::int32_t recvTimeout) noexcept {
  // Must precede the time-outs, because starting the library sets the unit they are scaled by.
  if (!socketsStarted) StartSockets();
  SetSocketTimeouts(s, sendTimeout, recvTimeout);
  AssignSocket(in, s, autoFlush);
  OpenRead(in);
  // The socket is still registered from the first AssignSocket, so this stream joins the same link
  // and the pair closes the socket once.
  AssignSocket(out, s, autoFlush);
  OpenWrite(out);
  return true;
}

void SetSocketTimeouts(TSocket s, std::int32_t sendTimeout, std::int32_t recvTimeout) noexcept {
  if (sendTimeout > 0) SetTimeout(s, winsock::SoSndTimeo, sendTimeout);
  if (recvTimeout > 0) SetTimeout(s, winsock::SoRcvTimeo, recvTimeout);
}

}  // namespace v6tunnel
