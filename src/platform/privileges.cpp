#include "platform/privileges.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace v6tunnel::platform {

TunnelPrivileges CheckTunnelPrivileges() noexcept {
  TunnelPrivileges p;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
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

std::string ErrorText(int error) {
  char buf[128];
  return ::strerror_r(error, buf, sizeof buf);  // the GNU form returns the text
}

}  // namespace v6tunnel::platform
