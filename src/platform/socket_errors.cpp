/*
 * Translates Linux errno values into Winsock error numbers and finds a text for either kind. One
 * constant table, kRows, serves both uses: WinsockError searches it by errno, after a short list
 * of exceptions, and WinsockErrorText searches it by Winsock number. SystemErrorText builds on the
 * latter and turns to the C library for numbers the table lacks. Nothing here changes at run time,
 * so the lookups need no lock.
 */
#include "platform/socket_errors.h"

#include <cerrno>
#include <cstring>

namespace v6tunnel::platform {

using namespace wsa;

namespace {

// Each number with the system's errno for it (0: none) and the system's words.
constexpr WinsockErrorRow kRows[] = {
    {WSAEINTR, EINTR, "Interrupted system call"},
    {WSAEBADF, EBADF, "Bad file descriptor"},
    {WSAEACCES, EACCES, "Permission denied"},
    {WSAEFAULT, EFAULT, "Bad address"},
    {WSAEINVAL, EINVAL, "Invalid argument"},
    {WSAEMFILE, EMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, EAGAIN, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, EINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, EALREADY, "Operation already in progress"},
    {WSAENOTSOCK, ENOTSOCK, "Socket operation on non-socket"},
    {WSAEDESTADDRREQ, EDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, EMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, EPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, ENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, ESOCKTNOSUPPORT, "Socket type not supported"},
    {WSAEOPNOTSUPP, EOPNOTSUPP, "Operation not supported"},
    {WSAEPFNOSUPPORT, EPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEADDRINUSE, EADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, ENETDOWN, "Network is down"},
    {WSAENETUNREACH, ENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, ENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, ECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, ECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, ENOBUFS, "No buffer space available"},
    {WSAEISCONN, EISCONN, "Transport endpoint is already connected"},
    {WSAENOTCONN, ENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, ESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {WSAETOOMANYREFS, ETOOMANYREFS, "Too many references: cannot splice"},
    {WSAETIMEDOUT, ETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, ECONNREFUSED, "Connection refused"},
    {WSAELOOP, ELOOP, "Too many levels of symbolic links"},
    {WSAENAMETOOLONG, ENAMETOOLONG, "File name too long"},
    {WSAEHOSTDOWN, EHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "No route to host"},
    {WSAENOTEMPTY, ENOTEMPTY, "Directory not empty"},
    {WSAEPROCLIM, 0, "Too many processes"},
    {WSAEUSERS, EUSERS, "Too many users"},
    {WSAEDQUOT, EDQUOT, "Disk quota exceeded"},
    {WSAESTALE, ESTALE, "Stale file handle"},
    {WSAEREMOTE, EREMOTE, "Object is remote"},
    {WSASYSNOTREADY, 0, "Network subsystem is unavailable"},
    {WSAVERNOTSUPPORTED, 0, "Socket library version not supported"},
    {WSANOTINITIALISED, 0, "Socket library not started"},
    {WSAHOST_NOT_FOUND, 0, "Unknown host"},
    {WSATRY_AGAIN, 0, "Host name lookup failure"},
    {WSANO_RECOVERY, 0, "Unknown server error"},
    {WSANO_DATA, 0, "No address associated with name"},
};

// Codes that share another's number.
constexpr struct {
  // Searched before kRows, so an entry here overrides a row there: EBADF has a row for WSAEBADF,
  // yet WinsockError returns WSAENOTSOCK for it.
  int errnoValue, wsaError;
} kAliases[] = {
    {EBADF, WSAENOTSOCK},  // a handle that is no (open) socket
    {EPERM, WSAEACCES},     {ENFILE, WSAEMFILE},
    {EPIPE, WSAECONNRESET},  // the connection is gone (a reset, or sends shut down)
    {ENOMEM, WSAENOBUFS},   {EPROTO, WSAECONNABORTED},
};

}  // namespace

// The span points at static storage and stays valid for the life of the program.
std::span<const WinsockErrorRow> WinsockErrorRows() noexcept { return kRows; }

int WinsockError(int errnoValue) noexcept {
  // In kRows an errno of 0 marks a number without a counterpart. Without this test, 0 would match
  // the first such row and come out as WSAEPROCLIM.
  if (errnoValue == 0) return WSAENETDOWN;
  for (const auto& a : kAliases)
    if (a.errnoValue == errnoValue) return a.wsaError;
  for (const WinsockErrorRow& r : kRows)
    if (r.errnoValue == errnoValue) return r.number;
  // An errno in neither table, such as ENOENT, gets the same general answer as 0.
  return WSAENETDOWN;
}

const char* WinsockErrorText(int number) noexcept {
  for (const WinsockErrorRow& r : kRows)
    if (r.number == number) return r.text;
  // Null tells the caller that the number is not in the table, which SystemErrorText uses to go on
  // to its other sources.
  return nullptr;
}

std::string SystemErrorText(int error) {
  // Winsock numbers start at 10000, far above Linux errno values, so one argument can carry
  // either: 10061 finds "Connection refused" in the table, while 111 falls through to strerror_r.
  if (const char* text = WinsockErrorText(error)) return text;
  if (error >= 10000) return "socket error " + std::to_string(error);
  char buf[128];
  // The returned pointer may lead to buf or to a fixed string elsewhere, so buf itself is not
  // read. The std::string result copies the text before buf goes out of scope.
  return ::strerror_r(error, buf, sizeof buf);  // the GNU form returns the text
}

}  // namespace v6tunnel::platform
