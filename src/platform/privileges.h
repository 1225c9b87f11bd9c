// The process's rights. What building a tunnel needs of the process: CAP_NET_ADMIN and
// CAP_NET_RAW among its effective capabilities, and a /dev/net/tun it can open for reading and
// writing. A daemon started as root binds its port, then switches to an unprivileged account
// keeping only those capabilities.
#pragma once

#include <string>
#include <vector>

namespace v6tunnel::platform {

struct TunnelPrivileges {
  bool netAdmin = false;
  bool netRaw = false;
  int tunError = 0;  // errno of opening /dev/net/tun; 0 when it opens
};

TunnelPrivileges CheckTunnelPrivileges() noexcept;

// The system's text for an errno value ("Operation not permitted") or a socket library
// number ("Address already in use" for 10048).
std::string ErrorText(int error);

// The two capabilities a tunnel needs, and the one its kernel fast path needs besides.
enum class Capability { NetAdmin, NetRaw, Bpf };

struct Account {
  unsigned uid = 0, gid = 0;
  std::string name;
};

// True when the effective user is root.
bool RunningAsRoot() noexcept;
// The account of that name; false when there is none.
bool FindAccount(const std::string& name, Account& account);
// The effective user's name ("uid N" when it has none).
std::string CurrentAccountName();
// The group's name (its number when it has none); the effective group's by default.
std::string GroupName(unsigned gid);
// Whether the calling thread holds the capability in its effective set.
bool HasCapability(Capability cap) noexcept;

// Switches every user and group id of the process to the account (supplementary groups: its
// own group only) and leaves the calling thread exactly `keep` in its permitted and effective
// sets, nothing inheritable or ambient, and nothing else in its bounding set. Call it before
// any other thread starts: threads started later inherit the result. "" on success, otherwise
// what failed; the process must then not go on.
std::string SwitchAccount(const Account& account, const std::vector<Capability>& keep);

// 0 when the file can be opened for reading (read and write with `write`) with the process's
// current rights, otherwise the errno of the attempt.
int OpenableError(const std::string& path, bool write) noexcept;
// The same for reading, judged as the account (its own group only) would; needs root. Forks:
// call it before other threads start.
int OpenableErrorAs(const std::string& path, const Account& account) noexcept;
// True when the file exists and every user may read it.
bool ReadableByAll(const std::string& path) noexcept;

}  // namespace v6tunnel::platform
