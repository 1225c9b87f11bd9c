/*
 * Answers questions about the process's rights and gives up the ones it does not need. The queries
 * read capability sets through the raw capget call, look accounts up in the user and group
 * databases, or simply try to open a file and report the errno. SwitchAccount is the one function
 * that changes the calling process for good: it goes through a fixed order of steps and then reads
 * the ids and capability sets back. OpenableErrorAs makes a similar switch of ids, but in a forked
 * child, so the caller keeps its own.
 */
#include "platform/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/socket_errors.h"

namespace v6tunnel::platform {

TunnelPrivileges CheckTunnelPrivileges() noexcept {
  TunnelPrivileges p;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // When capget fails both flags stay false, so the rights count as missing.
  if (::syscall(SYS_capget, &header, data) == 0) {
    p.netAdmin = (data[CAP_NET_ADMIN / 32].effective >> (CAP_NET_ADMIN % 32)) & 1u;
    p.netRaw = (data[CAP_NET_RAW / 32].effective >> (CAP_NET_RAW % 32)) & 1u;
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    p.tunError = errno;
  } else {
    ::close(fd);
  }
  return p;
}

std::string ErrorText(int error) { return SystemErrorText(error); }

namespace {

int CapNumber(Capability cap) {
  switch (cap) {
    case Capability::NetAdmin:
      return CAP_NET_ADMIN;
    case Capability::NetRaw:
      return CAP_NET_RAW;
    case Capability::Bpf:
      return CAP_BPF;
  }
  return CAP_NET_RAW;
}

bool GetCaps(__user_cap_data_struct data[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool RunningAsRoot() noexcept { return geteuid() == 0; }

bool FindAccount(const std::string& name, Account& account) {
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  // An unknown name is not an error for getpwnam_r: it returns 0 and leaves found null, hence both
  // tests. The account is left as it was in either case.
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  // The strings of the entry lie in buffer, so the name has to be copied before the function
  // returns.
  account.name = found->pw_name;
  return true;
}

std::string CurrentAccountName() {
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  const uid_t uid = ::geteuid();
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return "uid " + std::to_string(uid);
  return found->pw_name;
}

std::string GroupName(unsigned gid) {
  std::vector<char> buffer(16384);
  group entry{}, *found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::to_string(gid);
  return found->gr_name;
}

bool HasCapability(Capability cap) noexcept {
  __user_cap_data_struct data[2]{};
  if (!GetCaps(data)) return false;
  int n = CapNumber(cap);
  // The kernel gives the set as two 32-bit words. CAP_BPF is 39, so it is bit 7 of word 1;
  // CAP_NET_ADMIN is 12 and sits in word 0.
  return (data[n / 32].effective >> (n % 32)) & 1u;
}

// The order matters: shrinking the bounding set and changing the groups need rights that the
// change of user id takes out of the effective set, so setresuid follows them. A failure returns
// at once and leaves the earlier steps in force.
std::string SwitchAccount(const Account& account, const std::vector<Capability>& keep) {
  std::uint64_t mask = 0;
  for (Capability c : keep) mask |= std::uint64_t{1} << CapNumber(c);
  // Nothing outside `keep` can come back through a later exec either.
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
    if (!((mask >> cap) & 1u) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      return Failed("dropping the capability bounding set");
  // Leaving root for another user id would empty the permitted set without this flag. The
  // effective set is emptied even with it, so capset has to raise the kept capabilities again.
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return Failed("prctl(PR_SET_KEEPCAPS)");
  gid_t group = account.gid;
  if (setgroups(1, &group) != 0) return Failed("setgroups");
  if (setresgid(account.gid, account.gid, account.gid) != 0) return Failed("setresgid");
  if (setresuid(account.uid, account.uid, account.uid) != 0) return Failed("setresuid");
  prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (int i = 0; i < 2; ++i) {
    // Word 0 takes bits 0 to 31 of the mask and word 1 the rest. The inheritable words stay zero,
    // which the check at the end relies on.
    data[i].permitted = static_cast<std::uint32_t>(mask >> (32 * i));
    data[i].effective = data[i].permitted;
  }
  if (syscall(SYS_capset, &header, data) != 0) return Failed("capset");
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // Check what the kernel now holds, not what was asked.
  uid_t r, e, s;
  gid_t gr, ge, gs;
  if (getresuid(&r, &e, &s) != 0 || r != account.uid || e != account.uid || s != account.uid ||
      getresgid(&gr, &ge, &gs) != 0 || gr != account.gid || ge != account.gid || gs != account.gid)
    return "the user and group ids did not change";
  __user_cap_data_struct now[2]{};
  if (!GetCaps(now)) return Failed("capget");
  for (int i = 0; i < 2; ++i) {
    if (now[i].effective != data[i].effective || now[i].permitted != data[i].permitted ||
        now[i].inheritable != 0)
      return "the capabilities are not exactly the ones kept";
  }
  return "";
}

int OpenableError(const std::string& path, bool write) noexcept {
  int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int OpenableErrorAs(const std::string& path, const Account& account) noexcept {
  const pid_t child = ::fork();
  // Without a child the answer is the one for the process's current rights, not for the account's.
  if (child < 0) return OpenableError(path, false);
  if (child == 0) {
    const gid_t gid = account.gid;
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(account.uid) != 0) _exit(255);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // An exit status has eight bits and 255 already stands for a failed switch, so an errno
    // outside 1 to 254 is sent as EIO. EACCES, 13, arrives as 13.
    _exit(fd < 0 ? (errno > 0 && errno < 255 ? errno : EIO) : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return EIO;
  // A child that was killed or could not switch ids has said nothing about the file, so the result
  // is EPERM rather than its status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return EPERM;
  return WEXITSTATUS(status);
}

bool ReadableByAll(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH);
}

}  // namespace v6tunnel::platform
