/*
 * Hands out a file's text only after its owner, its mode and the directories above it have been
 * judged. ReadPrivateFile opens the path once, passes the descriptor to Judge, and reads from that
 * same descriptor while the result is still kOk. Judge looks at the open file first, then lets
 * RealPathOf turn the descriptor back into a path whose parents JudgeDirectories climbs. The first
 * check that fails decides the result.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace v6tunnel::platform {
namespace {

using R = PrivateFileRead;

R Fault(R::Kind kind, int error, unsigned mode = 0, unsigned owner = 0, std::string path = {}) {
  R r;
  r.kind = kind;
  r.error = error;
  r.mode = mode;
  r.owner = owner;
  r.path = std::move(path);
  return r;
}

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The path the descriptor was opened on, links resolved.
std::string RealPathOf(int fd, const std::string& path) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the length comes from n. A target that does not begin
  // with a slash is no path, and realpath is tried instead.
  if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<std::size_t>(n));
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real ? real : "";
  std::free(real);
  return out;
}

// Every directory above the file, from its own up to "/".
R JudgeDirectories(const std::string& real) {
  R r;
  std::string dir = real;
  for (;;) {
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) break;
    // For /etc/app/key the loop visits /etc/app, /etc and then /. Without the case for slash 0,
    // the root would turn into an empty string.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return Fault(R::kSystem, errno, 0, 0, dir);
    const unsigned mode = st.st_mode & 07777;
    if (!TrustedOwner(st.st_uid)) return Fault(R::kDirOwner, 0, mode, st.st_uid, dir);
    // Below a sticky directory only an entry's owner may replace it, and ours are ours.
    if ((mode & 022) && !(mode & S_ISVTX)) return Fault(R::kDirMode, 0, mode, st.st_uid, dir);
    if (dir == "/") break;
  }
  return r;
}

R Judge(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fault(R::kSystem, errno);
  const unsigned mode = st.st_mode & 07777;
  if (!S_ISREG(st.st_mode)) return Fault(R::kNotRegular, 0, mode, st.st_uid);
  if (!TrustedOwner(st.st_uid)) return Fault(R::kOwner, 0, mode, st.st_uid);
  // 0600 passes, and so does 0711, as execute bits are not looked at; 0640 & 066 leaves 040 and
  // fails.
  if (mode & 066) return Fault(R::kMode, 0, mode, st.st_uid);
  const std::string real = RealPathOf(fd, path);
  if (real.empty()) return Fault(R::kSystem, errno ? errno : ENOENT);
  return JudgeDirectories(real);
}

}  // namespace

unsigned EffectiveUser() { return static_cast<unsigned>(geteuid()); }

PrivateFileRead ReadPrivateFile(const std::string& path, std::size_t maxBytes, std::string* text) {
  if (path.empty() || path.find('\0') != std::string::npos) return Fault(R::kSystem, ENOENT);
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fault(R::kSystem, errno);
  R r = Judge(fd, path);
  char buf[4096];
  while (r.kind == R::kOk) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r = Fault(R::kSystem, errno);
    if (n <= 0) break;
    text->append(buf, static_cast<std::size_t>(n));
    // The text is appended to, so whatever it held before the call counts towards maxBytes too. On
    // kTooLarge it keeps what was read so far.
    if (text->size() > maxBytes) r.kind = R::kTooLarge;
  }
  close(fd);
  return r;
}

}  // namespace v6tunnel::platform
