/*
 * Prepares the process-wide state that RADIUS client tests run against and puts it back
 * afterwards. SetUp starts the sockets, moves the program path into a temporary directory and
 * sends the log to a local collector; the helpers then write the configuration and create the fake
 * servers.
 */
#include "auth/radius_client_fixture.h"

#include <chrono>
#include <filesystem>

#include "auth/radclnt.h"
#include "config/plinmisc.h"
#include "config/sys_log.h"
#include "config/windosex.h"

namespace v6tunnel::testing {

void RadiusClientTest::SetUp() {
  winsock::TWSAData data{};
  // Remembered so that TearDown calls WSACleanup only for a startup that succeeded.
  started_ = winsock::WSAStartup(0x0101, &data) == 0;
  ASSERT_TRUE(started_);
  ASSERT_FALSE(dir_.path().empty());
  ASSERT_TRUE(collector_.ok()) << collector_.error();
  InitPlinMisc();
  savedProgram_ = ProgramPath();
  config_testing::UseProgramPath(ShortString(dir_ / "radtest"));
  sys_log_testing::SetHost(TextToIPv4("127.0.0.1"));
  sys_log_testing::SetPort(collector_.port());
  // The reset comes first, because it would undo a time-out set before it.
  radclnt_testing::Reset();
  radclnt_testing::SetTimeoutMs(250);
}

void RadiusClientTest::TearDown() {
  // Stops the fakes' threads and closes their sockets while the socket library is still up.
  servers_.reset();
  radclnt_testing::Reset();
  sys_log_testing::SetPort(0);
  config_testing::UseProgramPath(savedProgram_);
  sys_log_testing::ReloadHost();
  if (started_) winsock::WSACleanup();
}

void RadiusClientTest::WriteConfig(const std::string& text) {
  namespace fs = std::filesystem;
  const std::string path = dir_.Write("plindor.ini", text);
  // File times can be coarser than the test is fast: step them a second per write.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The counter rises with each write, so even two writes within one clock tick get times a second
  // apart.
  fs::last_write_time(path, base + std::chrono::seconds(++writes_));
}

void RadiusClientTest::RemoveConfig() { std::filesystem::remove(dir_ / "plindor.ini"); }

void RadiusClientTest::UseServers(const FakeRadiusServers& servers, const std::string& secret) {
  WriteConfig("[radius]\nservers=" + servers.Addresses() + "\nsecret=" + secret + "\n");
}

FakeRadiusServers& RadiusClientTest::StartServers(int count, const std::string& secret) {
  servers_ = std::make_unique<FakeRadiusServers>(count, secret);
  // The client has one port for all servers, so the fakes share theirs.
  radclnt_testing::SetPort(servers_->port());
  return *servers_;
}

std::vector<std::string> RadiusClientTest::LogLines(std::size_t atMost, int seconds) {
  std::vector<std::string> lines;
  while (lines.size() < atMost) {
    // The wait applies to each line, not to the whole call.
    auto line = collector_.Next("", seconds);
    if (!line) break;
    auto blank = line->find(' ');
    lines.push_back(blank == std::string::npos ? *line : line->substr(blank + 1));
  }
  return lines;
}

int RadiusClientTest::OpenDescriptors() {
  int n = 0;
  // The iterator's own descriptor is counted too, so only differences between two calls mean
  // anything.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace v6tunnel::testing
