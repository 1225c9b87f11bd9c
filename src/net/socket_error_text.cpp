#include "net/socket_error_text.h"

#include "net/win_sock.h"

namespace v6tunnel {

std::string SocketErrorText(int error) {
  switch (error) {
    case 0:
      return "no error reported";
    case ECONNREFUSED:
      return "connection refused";
    case ENOENT:
      return "name not found";
    case EAGAIN:
      return "name look-up failed for now (no answer from the name server)";
    case ENETUNREACH:
      return "network unreachable";
    case EHOSTUNREACH:
      return "host unreachable";
    case ETIMEDOUT:
      return "timed out";
    case ECONNRESET:
      return "connection reset by the server";
    case ECONNABORTED:
      return "connection aborted";
    case EPIPE:
    case ENOTCONN:
      return "connection closed";
    case EINTR:
      return "wait cancelled (the window was closed)";
    case EACCES:
      return "permission denied (a broadcast address?)";
    case EADDRNOTAVAIL:
      return "address not available";
    case ENETDOWN:
      return "network down";
    case EMFILE:
    case ENFILE:
      return "too many open sockets";
    case ENOBUFS:
    case ENOMEM:
      return "out of memory";
    default:
      return "socket error " + std::to_string(error);
  }
}

}  // namespace v6tunnel
