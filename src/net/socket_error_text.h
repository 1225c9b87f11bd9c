// The reason a user reads for a socket library error number (WSAGetLastError), e.g.
// "connection refused", "name not found", "network unreachable", "timed out".
#pragma once

#include <string>

namespace v6tunnel {

std::string SocketErrorText(int error);

}  // namespace v6tunnel
