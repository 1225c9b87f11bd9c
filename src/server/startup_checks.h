// What v6tunneld checks before it listens: the account it runs as (when started as root it
// switches to an unprivileged one keeping CAP_NET_ADMIN and CAP_NET_RAW), files it reads that
// are missing, unreadable or readable by every user, and the rights a tunnel needs.
#pragma once

#include <string>
#include <vector>

#include "server/server_config.h"

namespace v6tunnel {

struct TStartupFinding {
  bool error = false;  // the server must not start
  std::string text;
};

struct TStartupFiles {
  std::string config;  // plindor.ini
  std::string access;  // access.inf
  bool secretInConfig = false;
  bool tunnels = true;  // the Linux stack: capabilities and the TUN device are needed
  std::string tunDevice = "/dev/net/tun";
};

// Started as root: switches to config.runAs (empty: "v6tunnel" when it exists, else
// "nobody"), keeping only the two capabilities (and CAP_BPF when bpf and it is held); "root"
// stays root. Not root: nothing changes. False with the reason when the switch failed. `note`
// says what was done.
bool SwitchToServiceAccount(const TServerConfig& config, std::string& note, bool bpf = false);
// The account a server started as root runs as: config.runAs, else "v6tunnel" when it exists,
// else "nobody".
std::string ServiceAccountName(const TServerConfig& config);
// The user and group ids SwitchToServiceAccount will switch to; false when the process stays
// as it is (not root, user=root) or the account does not exist.
bool ServiceAccountIds(const TServerConfig& config, unsigned& uid, unsigned& gid);

// Warnings for the files, errors for missing capabilities or an unopenable TUN device, with
// the process's current rights.
std::vector<TStartupFinding> StartupChecks(const TServerConfig& config, const TStartupFiles& files);

}  // namespace v6tunnel
