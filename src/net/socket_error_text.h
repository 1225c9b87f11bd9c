// The reason a user reads for a socket library error number (WSAGetLastError): the system's
// words ("Connection refused", "Connection timed out"), for the Windows Sockets numbers
// (10000 and up) and the platform's errno values alike.
#pragma once

#include <string>

namespace v6tunnel {

std::string SocketErrorText(int error);
// The error of a call that ran out of its time-out.
bool IsTimeOutError(int error);

}  // namespace v6tunnel
