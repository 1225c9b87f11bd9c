#include "net/socket_error_text.h"

#include <cerrno>

namespace v6tunnel {
namespace {

struct Reason {
  int errnoValue;
  int wsaNumber;  // the Windows Sockets library's number
  const char* text;
};

constexpr Reason kReasons[] = {
    {ECONNREFUSED, 10061, "connection refused"},
    {ENOENT, 11001, "name not found"},
    {EAGAIN, 11002, "name look-up failed for now (no answer from the name server)"},
    {ENETUNREACH, 10051, "network unreachable"},
    {EHOSTUNREACH, 10065, "host unreachable"},
    {ETIMEDOUT, 10060, "timed out"},
    {ECONNRESET, 10054, "connection reset by the server"},
    {ECONNABORTED, 10053, "connection aborted"},
    {ENOTCONN, 10057, "connection closed"},
    {EPIPE, 10058, "connection closed"},
    {EINTR, 10004, "wait cancelled (the window was closed)"},
    {EACCES, 10013, "permission denied (a broadcast address?)"},
    {EADDRNOTAVAIL, 10049, "address not available"},
    {ENETDOWN, 10050, "network down"},
    {EMFILE, 10024, "too many open sockets"},
    {ENOBUFS, 10055, "out of buffer space"},
};

}  // namespace

std::string SocketErrorText(int error) {
  if (error == 0) return "no error reported";
  for (const Reason& r : kReasons) {
    if (error == r.errnoValue || error == r.wsaNumber) return r.text;
  }
  return "socket error " + std::to_string(error);
}

bool IsTimeOutError(int error) { return error == ETIMEDOUT || error == 10060; }

}  // namespace v6tunnel
