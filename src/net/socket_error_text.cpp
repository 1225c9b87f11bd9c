/*
 * Turns a socket error number into text, with fixed wording for zero and negative values, and
 * recognises time-outs in both numberings.
 */
#include "net/socket_error_text.h"

#include <cerrno>

#include "platform/socket_errors.h"

namespace v6tunnel {

std::string SocketErrorText(int error) {
  if (error == 0) return "no error reported";
  if (error < 0) return "socket error " + std::to_string(error);
  return platform::SystemErrorText(error);
}

bool IsTimeOutError(int error) {
  return error == ETIMEDOUT || error == platform::wsa::WSAETIMEDOUT;
}

}  // namespace v6tunnel
