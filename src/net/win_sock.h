// Socket-library bindings under the library's own function names (namespace winsock), the
// descriptor sets used with select, and the socket driver of the text streams.
//
// The library must be started (WSAStartup) before socket, gethostbyname or gethostname work;
// until then they fail with WSANOTINITIALISED. Error numbers are the library's own (10000 and
// up, names below), kept per thread for WSAGetLastError. A send never raises SIGPIPE. While
// the calling thread has a blocking-wait hook (platform/socket_wait.h), connect, send, recv and
// gethostbyname wait in short slices and run the hook between them; a wait the hook abandons
// fails with WSAEINTR. Do not include the OS socket headers in a file that includes this one
// (their macros would clash with these names).
#pragma once

#include <cstdint>

#include "net/text_stream.h"
#include "platform/socket_errors.h"

namespace v6tunnel {

using TSocket = std::int32_t;

namespace winsock {

using namespace platform::wsa;  // the error numbers: WSAECONNRESET, WSAETIMEDOUT, ...

constexpr TSocket InvalidSocket = -1;
constexpr int SocketError = -1;
constexpr int AfInet = 2;
constexpr int SockStream = 1;
constexpr int SockDgram = 2;
constexpr int IpProtoTcp = 6;
constexpr int IpProtoUdp = 17;
constexpr std::uint32_t InaddrAny = 0;
constexpr std::uint32_t InaddrNone = 0xFFFFFFFFu;
constexpr int MsgOob = 1;
constexpr int MsgPeek = 2;
constexpr int SdReceive = 0, SdSend = 1, SdBoth = 2;  // shutdown
// setsockopt levels and options, with the library's numbers.
constexpr int SolSocket = 0xFFFF;
constexpr int SoReuseAddr = 0x0004;
constexpr int SoKeepAlive = 0x0008;
constexpr int SoBroadcast = 0x0020;
constexpr int SoLinger = 0x0080;
constexpr int SoSndTimeo = 0x1005;  // value: 32-bit milliseconds (0 = none)
constexpr int SoRcvTimeo = 0x1006;
constexpr int kNotStartedError = WSANOTINITIALISED;  // the library is not started

// Start-up data filled by WSAStartup.
struct TWSAData {
  std::uint16_t Version;
  std::uint16_t HighVersion;
  char Description[257];  // zero-terminated
  char SystemStatus[129];
  std::uint16_t MaxSockets;
  std::uint16_t MaxUdpDatagram;
  char* VendorInfo;
};

struct TSockAddr {
  std::uint16_t Family;
  char Data[14];
};
// The 16-byte IPv4 socket address; port and address in network byte order.
struct TSockAddrIn {
  std::int16_t Family;
  std::uint16_t Port;
  std::uint32_t Addr;
  char Zero[8];
};
static_assert(sizeof(TSockAddrIn) == 16 && sizeof(TSockAddr) == 16);

// A name look-up result: IPv4 addresses (network byte order) in AddrList, ended by null.
// Owned by the calling thread; valid until its next gethostbyname.
struct THostEnt {
  char* Name;
  char** Aliases;
  std::int16_t AddrType;
  std::int16_t Length;
  char** AddrList;
};

struct TTimeVal {
  std::int32_t Sec;
  std::int32_t Usec;
};

struct TLinger {
  std::uint16_t OnOff;
  std::uint16_t Seconds;
};

}  // namespace winsock

// Descriptor set: a count and room for 64 socket handles.
struct TFdSet {
  std::uint32_t Count;
  TSocket Handles[64];
};

namespace winsock {

int WSAStartup(std::uint16_t versionRequested, TWSAData* data) noexcept;  // 0 or an error
int WSACleanup() noexcept;
int WSAGetLastError() noexcept;
void WSASetLastError(int error) noexcept;

TSocket socket(int family, int type, int protocol) noexcept;
int closesocket(TSocket s) noexcept;
int connect(TSocket s, const TSockAddr* name, int nameLen) noexcept;
int shutdown(TSocket s, int how) noexcept;
int send(TSocket s, const char* buf, int len, int flags) noexcept;
int recv(TSocket s, char* buf, int len, int flags) noexcept;
int sendto(TSocket s, const char* buf, int len, int flags, const TSockAddr* to, int toLen) noexcept;
int setsockopt(TSocket s, int level, int option, const char* value, int valueLen) noexcept;
// Waits for readiness (nfds is ignored); the sets keep only the ready sockets. A null
// time-out waits for ever. The number of ready sockets, 0 on time-out, or SocketError.
int select(int nfds, TFdSet* readSet, TFdSet* writeSet, TFdSet* exceptSet,
           const TTimeVal* timeout) noexcept;
THostEnt* gethostbyname(const char* name) noexcept;
int gethostname(char* name, int nameLen) noexcept;
std::uint32_t inet_addr(const char* text) noexcept;  // InaddrNone when not dotted notation

constexpr std::uint16_t htons(std::uint16_t v) noexcept {
  return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}
constexpr std::uint16_t ntohs(std::uint16_t v) noexcept { return htons(v); }
constexpr std::uint32_t htonl(std::uint32_t v) noexcept {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
constexpr std::uint32_t ntohl(std::uint32_t v) noexcept { return htonl(v); }

// Server side, for the program's peers and test servers.
int bind(TSocket s, const TSockAddr* name, int nameLen) noexcept;
int listen(TSocket s, int backlog) noexcept;
TSocket accept(TSocket s, TSockAddr* addr, int* addrLen) noexcept;
int getsockname(TSocket s, TSockAddr* name, int* nameLen) noexcept;
int recvfrom(TSocket s, char* buf, int len, int flags, TSockAddr* from, int* fromLen) noexcept;

}  // namespace winsock

void FdZero(TFdSet& set) noexcept;
// Adds the socket unless present; a 65th distinct socket is dropped.
void FdSet(TFdSet& set, TSocket s) noexcept;
bool FdIsSet(const TFdSet& set, TSocket s) noexcept;

// Binds a text stream to a connected socket (mode fmClosed). Two streams bound to one socket
// share it: the first close shuts it down and closes it, the second does nothing. Operations
// on a stream whose socket is gone fail with WSAENOTSOCK and never touch a reused descriptor.
void AssignSocket(TextRec& t, TSocket s, bool autoFlush) noexcept;

// Test hooks of the library layer.
namespace winsock_testing {
// The next WSAStartup calls fail with `error` (0: succeed again).
void SetStartupError(int error) noexcept;
// The description text that WSAStartup reports (null restores the default).
void SetDescription(const char* text) noexcept;
// The next closesocket of `s` fails with `error` without closing.
void FailNextClose(TSocket s, int error) noexcept;
int StartupCalls() noexcept;
int CleanupCalls() noexcept;
int LookupCalls() noexcept;  // gethostbyname calls
// The socket's time-out in milliseconds as the platform holds it.
std::uint32_t SocketTimeoutMs(TSocket s, bool send) noexcept;
}  // namespace winsock_testing

}  // namespace v6tunnel
