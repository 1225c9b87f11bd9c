/*
 * Finds out whether one named network feature is active on a given link, using ethtool ioctls.
 * Open looks the name up once in the kernel's feature list and stores its position and the list's
 * length. Active then needs only those two numbers and the open socket to test a bit for any link
 * index. The socket stays tied to the network namespace in which Open ran, so indexes are looked
 * up there.
 */
#include "platform/link_features.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace v6tunnel::platform {
namespace {

int Ethtool(int fd, const char* name, void* request) {
  ifreq ifr{};
  // At most 15 bytes are copied, so the zeroed structure always leaves a terminator.
  std::memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
  ifr.ifr_data = static_cast<char*>(request);
  return ioctl(fd, SIOCETHTOOL, &ifr) == 0 ? 0 : -errno;
}

// Any link answers the string-set requests; the loopback is in every namespace.
constexpr const char* kAnyLink = "lo";

}  // namespace

LinkFeatures::~LinkFeatures() { Close(); }

void LinkFeatures::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  bit_ = -1;
}

int LinkFeatures::Open(std::string_view feature) {
  // Drops an earlier lookup. If this one fails later on, bit_ stays -1 and Active answers -EBADF,
  // while the socket is kept until the next Close.
  Close();
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return -errno;
  // The request and the one count it returns, as the ioctl lays them out.
  alignas(ethtool_sset_info) unsigned char sets[sizeof(ethtool_sset_info) + sizeof(__u32)] = {};
  auto* info = reinterpret_cast<ethtool_sset_info*>(sets);
  info->cmd = ETHTOOL_GSSET_INFO;
  info->sset_mask = 1ULL << ETH_SS_FEATURES;
  int rc = Ethtool(fd_, kAnyLink, sets);
  if (rc != 0) return rc;
  // The kernel clears the mask bit of a string set it does not support.
  if (!(info->sset_mask & (1ULL << ETH_SS_FEATURES)) || info->data[0] == 0) return -ENOENT;
  count_ = static_cast<int>(info->data[0]);
  std::size_t size = sizeof(ethtool_gstrings) + static_cast<std::size_t>(count_) * ETH_GSTRING_LEN;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[size]());
  if (!buf) return -ENOMEM;
  auto* strings = reinterpret_cast<ethtool_gstrings*>(buf.get());
  strings->cmd = ETHTOOL_GSTRINGS;
  strings->string_set = ETH_SS_FEATURES;
  strings->len = static_cast<__u32>(count_);
  rc = Ethtool(fd_, kAnyLink, strings);
  if (rc != 0) return rc;
  for (int i = 0; i < count_; ++i) {
    const char* name = reinterpret_cast<const char*>(strings->data) + i * ETH_GSTRING_LEN;
    // Names sit in fixed slots of ETH_GSTRING_LEN bytes, so the length is bounded by the slot, not
    // only by a terminator.
    if (feature == std::string_view(name, strnlen(name, ETH_GSTRING_LEN))) {
      bit_ = i;
      return 0;
    }
  }
  return -ENOENT;
}

// Returns 1 or 0 for the feature's state, or -errno. The name is looked up from the index on each
// call, so a renamed link is still found.
int LinkFeatures::Active(int ifindex) const {
  if (fd_ < 0 || bit_ < 0) return -EBADF;
  ifreq ifr{};
  ifr.ifr_ifindex = ifindex;
  if (ioctl(fd_, SIOCGIFNAME, &ifr) != 0) return -errno;
  // One block covers 32 features, rounded up: 64 features need 2 blocks and 65 need 3.
  const std::size_t blocks = (static_cast<std::size_t>(count_) + 31) / 32;
  std::size_t size = sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block);
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[size]());
  if (!buf) return -ENOMEM;
  auto* features = reinterpret_cast<ethtool_gfeatures*>(buf.get());
  features->cmd = ETHTOOL_GFEATURES;
  features->size = static_cast<__u32>(blocks);
  int rc = Ethtool(fd_, ifr.ifr_name, features);
  if (rc != 0) return rc;
  // Feature 37, for example, is bit 5 of block 1.
  return (features->features[bit_ / 32].active >> (bit_ % 32)) & 1;
}

}  // namespace v6tunnel::platform
