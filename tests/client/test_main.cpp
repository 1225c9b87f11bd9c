// The client tests' main(): a Qt application on the offscreen platform when there is no
// display, and a private settings root so that no test touches the user's saved settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/qt/application.h"

int main(int argc, char** argv) {
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::string root = "/tmp/v6tunnel-client-tests-XXXXXX";
  if (!mkdtemp(root.data())) return 2;
  setenv("V6TUNNEL_ROOT", root.c_str(), 1);
  v6tunnel::platform::TApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return result;
}
