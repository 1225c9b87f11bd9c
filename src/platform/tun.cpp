/*
 * Turns descriptors of /dev/net/tun into queues of a TUN interface. Both ways of opening go
 * through OpenQueue, which attaches the descriptor, sets the offloads and fills in a TunDevice
 * only once everything has succeeded. A multi-queue device is built by opening its first queue
 * with the pattern and the others with the name the kernel chose.
 */
#include "platform/tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace v6tunnel::platform {

namespace {

int OpenQueue(const char* pattern, bool vnetHdr, bool multiQueue, TunDevice* out) {
  // The name and its terminating zero must fit in IFNAMSIZ (16) bytes, so 15 characters pass and
  // 16 are refused.
  if (!pattern || !out || std::strlen(pattern) >= IFNAMSIZ) return -EINVAL;
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnetHdr ? IFF_VNET_HDR : 0) |
                                     (multiQueue ? IFF_MULTI_QUEUE : 0));
  std::strncpy(ifr.ifr_name, pattern, IFNAMSIZ - 1);
  int rc = 0;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) rc = -errno;
  if (rc == 0 && vnetHdr) {
    int hdrLen = kVnetHdrLen;
    unsigned offloads = TUN_F_CSUM | TUN_F_TSO6;
    // Both settings belong to the interface, so they come after TUNSETIFF has attached the
    // descriptor to one.
    if (ioctl(fd, TUNSETVNETHDRSZ, &hdrLen) != 0 || ioctl(fd, TUNSETOFFLOAD, offloads) != 0)
      rc = -errno;
  }
  if (rc != 0) {
    close(fd);
    return rc;
  }
  TunDevice dev;
  dev.fd = fd;
  dev.vnetHdr = vnetHdr;
  // TUNSETIFF wrote the real name back into ifr, so "v6t%d" may read "v6t0" here.
  std::memcpy(dev.name, ifr.ifr_name, IFNAMSIZ);
  dev.name[IFNAMSIZ - 1] = '\0';
  dev.ifindex = static_cast<int>(if_nametoindex(dev.name));
  if (dev.ifindex == 0) {
    // Saved before close, which may change errno.
    rc = -errno;
    close(fd);
    return rc ? rc : -ENODEV;
  }
  *out = dev;
  return 0;
}

}  // namespace

int TunOpen(const char* pattern, bool vnetHdr, TunDevice* out) {
  return OpenQueue(pattern, vnetHdr, false, out);
}

int TunOpenQueues(const char* pattern, bool vnetHdr, int queues, TunDevice* out) {
  if (queues < 1 || !out) return -EINVAL;
  int rc = OpenQueue(pattern, vnetHdr, true, &out[0]);
  for (int i = 1; rc == 0 && i < queues; ++i) {
    // The pattern would create a second device here; the finished name joins the first one.
    rc = OpenQueue(out[0].name, vnetHdr, true, &out[i]);
    if (rc != 0) {
      // Queue i has already cleaned up after itself, so only those before it are closed.
      for (int j = 0; j < i; ++j) TunClose(&out[j]);
    }
  }
  return rc;
}

void TunClose(TunDevice* dev) {
  if (dev && dev->fd >= 0) {
    close(dev->fd);
    // Makes a second call do nothing, rather than close a descriptor number that may since have
    // been reused.
    dev->fd = -1;
  }
}

}  // namespace v6tunnel::platform
