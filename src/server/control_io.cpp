/*
 * Moves control bytes either straight through the socket or through a TLS channel, and reduces
 * both to one set of results: a byte count, would-block or failed, with 0 for a closed peer when
 * receiving. ServerChannel supplies the socket callbacks on which such a channel runs.
 */
#include "server/control_io.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/socket_errors.h"

namespace v6tunnel {

long ControlReceive(int fd, TTlsChannel* tls, char* data, std::size_t len, bool& wantWrite) {
  wantWrite = false;
  if (tls) {
    TTlsStep step;
    const std::size_t n = tls->Read(data, len, step);
    if (n > 0) return static_cast<long>(n);
    // TLS may have to send records of its own before it can deliver data, so the caller must then
    // wait for the socket to become writable.
    wantWrite = step == TTlsStep::WantWrite;
    if (step == TTlsStep::WantRead || wantWrite) return kIoWouldBlock;
    return step == TTlsStep::Closed ? 0 : kIoFailed;
  }
  const long n = recv(fd, data, len, 0);
  // An interrupted read counts as not ready, which sends the caller back to waiting; ControlSend
  // retries at once instead.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return kIoWouldBlock;
  return n < 0 ? kIoFailed : n;
}

long ControlSend(int fd, TTlsChannel* tls, const char* data, std::size_t len) {
  if (tls) {
    TTlsStep step;
    const std::size_t n = tls->Write(data, len, step);
    // May be less than len; the caller has to send the rest.
    if (n > 0) return static_cast<long>(n);
    return step == TTlsStep::WantRead || step == TTlsStep::WantWrite ? kIoWouldBlock : kIoFailed;
  }
  long n;
  do {
    // Without MSG_NOSIGNAL, writing to a closed connection raises SIGPIPE, which by default ends
    // the process.
    n = send(fd, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return kIoWouldBlock;
  return n <= 0 ? kIoFailed : n;
}

std::unique_ptr<TTlsChannel> ServerChannel(int fd, std::shared_ptr<TTlsContext> context) {
  using platform::wsa::WSAEWOULDBLOCK;
  TTlsTransport transport;
  // The callbacks capture just the descriptor number, so the socket must stay open as long as the
  // channel uses it. They report errors as negative WSA codes: EAGAIN becomes would-block and
  // other errors a connection reset.
  transport.receive = [fd](char* data, std::size_t len) -> long {
    long n;
    do {
      n = recv(fd, data, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN ? -WSAEWOULDBLOCK : -platform::wsa::WSAECONNRESET;
    return n;
  };
  transport.send = [fd](const char* data, std::size_t len) -> long {
    long n;
    do {
      n = send(fd, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN ? -WSAEWOULDBLOCK : -platform::wsa::WSAECONNRESET;
    return n;
  };
  return std::make_unique<TTlsChannel>(std::move(context), std::move(transport));
}

}  // namespace v6tunnel
