/*
 * Settles which account the server runs as, switches to it, and tests whether files, capabilities
 * and the TUN device can be used. ServiceAccountName picks the name for both the id lookup and the
 * switch, so the two agree. StartupChecks tests the rights the process has when called, so it
 * speaks for the service account only after SwitchToServiceAccount.
 */
#include "server/startup_checks.h"

#include <cerrno>

#include "platform/privileges.h"

namespace v6tunnel {

// A configured name is returned without a lookup, so callers must still check that the account
// exists.
std::string ServiceAccountName(const TServerConfig& config) {
  platform::Account account;
  if (!config.runAs.empty()) return config.runAs;
  return platform::FindAccount("v6tunnel", account) ? "v6tunnel" : "nobody";
}

// Turns down the same cases as the switch: a missing account, or one with uid 0. On false, uid and
// gid are left unchanged.
bool ServiceAccountIds(const TServerConfig& config, unsigned& uid, unsigned& gid) {
  platform::Account account;
  if (!platform::RunningAsRoot() || config.runAs == "root" ||
      !platform::FindAccount(ServiceAccountName(config), account) || account.uid == 0)
    return false;
  uid = account.uid;
  gid = account.gid;
  return true;
}

bool SwitchToServiceAccount(const TServerConfig& config, std::string& note, bool bpf) {
  using platform::Capability;
  if (!platform::RunningAsRoot()) {
    note = "";
    return true;
  }
  if (config.runAs == "root") {
    note = "running as root (user=root)";
    return true;
  }
  platform::Account account;
  const std::string name = ServiceAccountName(config);
  if (!platform::FindAccount(name, account)) {
    note = "cannot switch to user \"" + name + "\": no such account (set user=root to stay root)";
    return false;
  }
  // Another name for uid 0 would keep root unnoticed; only the literal user=root may do that.
  if (account.uid == 0) {
    note = "user \"" + name + "\" is root; set user=root to stay root on purpose";
    return false;
  }
  // CAP_BPF, when asked for and held, for the kernel path's programs and tables.
  bpf = bpf && platform::HasCapability(Capability::Bpf);
  std::vector<Capability> keep{Capability::NetAdmin, Capability::NetRaw};
  if (bpf) keep.push_back(Capability::Bpf);
  // An empty text means success; otherwise it is the reason, passed on in the note.
  std::string failed = platform::SwitchAccount(account, keep);
  if (!failed.empty()) {
    note = "cannot switch to user \"" + name + "\": " + failed;
    return false;
  }
  note = "running as user " + name + " (uid " + std::to_string(account.uid) +
         (bpf ? ") with CAP_NET_ADMIN, CAP_NET_RAW and CAP_BPF only"
              : ") with CAP_NET_ADMIN and CAP_NET_RAW only");
  return true;
}

// Findings are gathered rather than stopping at the first, so one run shows them together. warn
// lets the server start; fail marks an error that must stop it.
std::vector<TStartupFinding> StartupChecks(const TServerConfig& config,
                                           const TStartupFiles& files) {
  std::vector<TStartupFinding> found;
  auto warn = [&](std::string text) { found.push_back({false, std::move(text)}); };
  auto fail = [&](std::string text) { found.push_back({true, std::move(text)}); };

  if (config.auth == TAuthMethod::Text) {
    if (int e = platform::OpenableError(files.access, false))
      warn(files.access + " cannot be read (" + platform::ErrorText(e) +
           "): every sign-in will be refused");
  }
  // The RADIUS method reads its servers and secret anew from plindor.ini at every sign-in.
  if (config.auth == TAuthMethod::Radius && !files.config.empty()) {
    // A missing file is no error here, as its settings then take their defaults; one that exists
    // but cannot be opened is.
    if (int e = platform::OpenableError(files.config, false); e != 0 && e != ENOENT)
      fail(files.config + " cannot be read by user " + platform::CurrentAccountName() + " (" +
           platform::ErrorText(e) + "): the RADIUS servers are read from it at every sign-in");
  }
  // Tested whatever the sign-in method, since the passwords in the file are exposed even when
  // RADIUS is used.
  if (platform::ReadableByAll(files.access))
    warn(files.access + " holds passwords but every user may read it (chmod o-r)");
  if (files.secretInConfig && platform::ReadableByAll(files.config))
    warn(files.config + " holds the RADIUS secret but every user may read it (chmod o-r)");
  // Without the Linux stack, neither the capabilities nor the device matter, so the file findings
  // are the whole result.
  if (!files.tunnels) return found;

  for (auto [cap, name] : {std::pair{platform::Capability::NetAdmin, "CAP_NET_ADMIN"},
                           std::pair{platform::Capability::NetRaw, "CAP_NET_RAW"}})
    if (!platform::HasCapability(cap))
      fail(std::string("missing capability ") + name +
           ": start as root or grant it (setcap cap_net_admin,cap_net_raw+ep)");
  if (int e = platform::OpenableError(files.tunDevice, true)) {
    std::string text = "cannot open " + files.tunDevice + " for reading and writing (" +
                       platform::ErrorText(e) + "): no tunnel could be built";
    // Only a lack of rights gets the advice on modes; for other errors, such as a missing device,
    // chmod would not help.
    if (e == EACCES || e == EPERM)
      text += "; the device must be usable by user " + platform::CurrentAccountName() +
              ": give it mode 0666 as Debian ships it (chmod 0666 " + files.tunDevice +
              "), or set user = root in [tunnel-server]";
    fail(std::move(text));
  }
  return found;
}

}  // namespace v6tunnel
