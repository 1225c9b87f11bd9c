// A link's offload features, read as ethtool reads them, on the loopback of the test's own
// namespace (no privilege needed).
#include "platform/link_features.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace v6tunnel::platform {
namespace {

// "on" or "off" as `ethtool -k lo` shows the feature; "" without ethtool.
std::string EthtoolSays(const std::string& feature) {
  std::string cmd = "ethtool -k lo 2>/dev/null | grep -E '^\\s*" + feature + ":'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::array<char, 256> line{};
  std::string out = fgets(line.data(), line.size(), p) ? line.data() : "";
  pclose(p);
  std::size_t at = out.find(": ");
  return at == std::string::npos ? ""
                                 : out.substr(at + 2, out.find_first_of(" \n", at + 2) - at - 2);
}

TEST(LinkFeaturesTest, ReadsWhatEthtoolShows) {
  const int lo = static_cast<int>(if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  if (std::system("command -v ethtool >/dev/null") != 0)
    GTEST_SKIP() << "needs ethtool (apt-get install ethtool)";
  // Some on, some off.
  for (const char* feature : {"tx-udp_tnl-segmentation", "tx-udp-segmentation",
                              "tx-tcp-segmentation", "tx-gre-segmentation"}) {
    std::string shown = EthtoolSays(feature);
    ASSERT_NE(shown, "") << feature;
    LinkFeatures f;
    ASSERT_EQ(f.Open(feature), 0) << feature;
    EXPECT_EQ(f.Active(lo), shown == "on" ? 1 : 0) << feature << " is " << shown;
  }
}

TEST(LinkFeaturesTest, UnknownNamesLinksAndClosedReadersFail) {
  LinkFeatures f;
  EXPECT_EQ(f.Active(1), -EBADF) << "not opened";
  EXPECT_EQ(f.Open("tx-no-such-feature"), -ENOENT);
  EXPECT_EQ(f.Active(1), -EBADF);
  EXPECT_EQ(f.Open("tx-udp_tnl-segmentation"), 0);
  EXPECT_EQ(f.Active(0x7ffffff0), -ENODEV);
  f.Close();
  EXPECT_EQ(f.Active(1), -EBADF);
}

}  // namespace
}  // namespace v6tunnel::platform
