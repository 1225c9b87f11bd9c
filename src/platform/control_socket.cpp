/*
 * Carries short text exchanges over a local stream socket, with results told apart by sign: a
 * descriptor is returned as is and a failure as a negative number. The serving side listens, then
 * accepts repeatedly with a stop descriptor that can end each wait; the other side connects. Both
 * then use the same write and read calls, whose timeout is one deadline for the whole transfer. A
 * message has no length or end mark, so its reader relies on the peer closing.
 */
#include "platform/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace v6tunnel::platform {
namespace {

// The path must leave room for a terminating zero, which the memset supplies. An empty path is
// refused too, and callers report both cases as -ENAMETOOLONG.
bool Address(const std::string& path, sockaddr_un* a) {
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Returns 1 when fd has an event, 0 on time-out or an interrupting signal, and -1 on failure or
// stop. Stop is tested first, so it wins when both are ready, and any event on it counts, a
// hang-up included. An error on fd also gives 1; the caller's next call on fd then reports it. A
// negative stop leaves the second entry out.
int WaitFd(int fd, short events, int stop, int timeoutMs) {
  pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
  int n = poll(p, stop >= 0 ? 2 : 1, timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (stop >= 0 && p[1].revents) return -1;
  return n > 0 ? 1 : 0;
}

}  // namespace

int ControlListen(const std::string& path, int ownerUid, int ownerGid) {
  sockaddr_un a;
  if (!Address(path, &a)) return -ENAMETOOLONG;
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) {
    if (mkdir(dir.c_str(), 0755) == 0) {
      // Made here: the account may remove its socket from it at the stop.
      if (ownerUid >= 0 &&
          chown(dir.c_str(), static_cast<uid_t>(ownerUid), static_cast<gid_t>(ownerGid)) != 0)
        return -errno;
    } else if (errno != EEXIST) {
      return -errno;
    }
  }
  // A leftover socket file would make bind fail, so a trial connection finds out whether a server
  // still answers there. Any other kind of file is left alone, and bind then refuses the name.
  if (IsSocket(path)) {
    int probe = ControlConnect(path);
    if (probe >= 0) {
      close(probe);
      return -EADDRINUSE;
    }
    unlink(path.c_str());  // its server is gone
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  // Created without any access for others, before anyone could connect.
  mode_t old = umask(0177);
  // bind creates the file with 0777 less the umask: 0777 & ~0177 = 0600. The umask belongs to the
  // whole process, so it is put back at once.
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : -errno;
  umask(old);
  if (rc == 0 && chmod(path.c_str(), 0600) != 0) rc = -errno;
  if (rc == 0 && ownerUid >= 0 &&
      chown(path.c_str(), static_cast<uid_t>(ownerUid), static_cast<gid_t>(ownerGid)) != 0)
    rc = -errno;
  // Listening comes last: until then a connection is refused, so no peer gets in before the mode
  // and owner are set.
  if (rc == 0 && listen(fd, 16) != 0) rc = -errno;
  if (rc != 0) {
    // With EADDRINUSE the name belongs to something else and must stay.
    if (rc != -EADDRINUSE) unlink(path.c_str());
    close(fd);
    return rc;
  }
  return fd;
}

int ControlAccept(int listenFd, int stop, int timeoutMs, unsigned* peerUid) {
  int ready = WaitFd(listenFd, POLLIN, stop, timeoutMs);
  if (ready <= 0) return ready;
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // A connection that vanished between poll and accept counts as a time-out, so the caller simply
  // waits again.
  if (fd < 0) return errno == EAGAIN || errno == ECONNABORTED || errno == EINTR ? 0 : -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the peer connected. The user id is only handed over
  // here; the caller decides what to do with it.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    close(fd);
    return 0;
  }
  if (peerUid) *peerUid = cred.uid;
  return fd;
}

int ControlConnect(const std::string& path) {
  sockaddr_un a;
  if (!Address(path, &a)) return -ENAMETOOLONG;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

bool ControlWrite(int fd, const std::string& text, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process. MSG_DONTWAIT keeps a blocking descriptor from ControlConnect from sleeping past
    // the deadline.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || WaitFd(fd, POLLOUT, -1, static_cast<int>(left.count())) <= 0)
      return false;
  }
  return true;
}

// Data is appended to what text already holds, and the part received before a failure stays there.
// A timeout of 0 fails without reading.
bool ControlReadAll(int fd, std::string& text, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || WaitFd(fd, POLLIN, -1, static_cast<int>(left.count())) <= 0)
      return false;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

void ControlClose(int fd) {
  if (fd >= 0) close(fd);
}

void ControlUnlink(const std::string& path) {
  if (IsSocket(path)) unlink(path.c_str());
}

}  // namespace v6tunnel::platform
