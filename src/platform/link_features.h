// A link's offload features as ethtool names them ("tx-udp_tnl-segmentation"), read through the
// SIOCETHTOOL ioctl on a socket of the namespace it was opened in. Reading needs no privilege.
#pragma once

#include <string>
#include <string_view>

namespace v6tunnel::platform {

class LinkFeatures {
 public:
  LinkFeatures() = default;
  ~LinkFeatures();
  LinkFeatures(const LinkFeatures&) = delete;
  LinkFeatures& operator=(const LinkFeatures&) = delete;

  // Opens the socket in the calling thread's network namespace and learns where the named
  // feature stands in the kernel's feature list. 0, -ENOENT when the kernel has no such
  // feature, or -errno.
  int Open(std::string_view feature);
  // 1 when the feature is on for the link, 0 when off, -errno (-ENODEV: no such link).
  int Active(int ifindex) const;
  void Close();

 private:
  int fd_ = -1;
  int bit_ = -1;
  int count_ = 0;  // features the kernel knows
};

}  // namespace v6tunnel::platform
