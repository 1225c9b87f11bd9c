// The socket library's error numbers (10000 and up, as Windows Sockets numbers them) and the
// one table that turns the system's error codes into them. No number falls in 102..105, the
// text streams' misuse codes.
#pragma once

#include <span>
#include <string>

namespace v6tunnel::platform {

namespace wsa {
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAENOTEMPTY = 10066,
  WSAEPROCLIM = 10067,
  WSAEUSERS = 10068,
  WSAEDQUOT = 10069,
  WSAESTALE = 10070,
  WSAEREMOTE = 10071,
  WSASYSNOTREADY = 10091,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};
}  // namespace wsa

struct WinsockErrorRow {
  int number;
  int errnoValue;  // the system's code of the same meaning; 0 when it has none
  const char* text;
};
// Every number the library reports, with the system's words for it.
std::span<const WinsockErrorRow> WinsockErrorRows() noexcept;

// The library's number for a failed socket call's errno; a code without a counterpart
// becomes WSAENETDOWN (the network subsystem failed).
int WinsockError(int errnoValue) noexcept;
// The words for one of the library's numbers; null for a number it never reports.
const char* WinsockErrorText(int number) noexcept;
// The words for a library number or an errno value alike ("Address already in use").
std::string SystemErrorText(int error);

}  // namespace v6tunnel::platform
