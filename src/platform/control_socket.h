// A local control socket (AF_UNIX stream) that only the server's own account and root may use:
// the file is mode 0600 and every peer's credentials are checked as it connects.
#pragma once

#include <string>

namespace v6tunnel::platform {

// Listens at path (its directory made when missing, mode 0755), the file mode 0600; both owned
// by ownerUid/ownerGid unless ownerUid < 0. A file left by a server that is gone is replaced; a
// socket someone listens on is not (-EADDRINUSE). Result: the descriptor or -errno.
int ControlListen(const std::string& path, int ownerUid, int ownerGid);
// Waits (up to timeoutMs) for a connection or until stop is readable: the connection's
// descriptor with the peer's user id in *peerUid, 0 on time-out, -1 on stop or failure.
int ControlAccept(int listenFd, int stop, int timeoutMs, unsigned* peerUid);
// Connects to path: the descriptor or -errno.
int ControlConnect(const std::string& path);
// Writes all of text (waiting up to timeoutMs); false on failure.
bool ControlWrite(int fd, const std::string& text, int timeoutMs);
// Reads until the peer closes (waiting up to timeoutMs in all); false on failure.
bool ControlReadAll(int fd, std::string& text, int timeoutMs);
void ControlClose(int fd);
// Removes the socket file at path, only when it is a socket.
void ControlUnlink(const std::string& path);

}  // namespace v6tunnel::platform
