// What building a tunnel needs of the process: CAP_NET_ADMIN and CAP_NET_RAW among its
// effective capabilities, and a /dev/net/tun it can open for reading and writing.
#pragma once

#include <string>

namespace v6tunnel::platform {

struct TunnelPrivileges {
  bool netAdmin = false;
  bool netRaw = false;
  int tunError = 0;  // errno of opening /dev/net/tun; 0 when it opens
};

TunnelPrivileges CheckTunnelPrivileges() noexcept;

// The system's text for an errno value ("Operation not permitted").
std::string ErrorText(int error);

}  // namespace v6tunnel::platform
