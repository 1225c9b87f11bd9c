// The status socket: answers its own account and root, keeps everyone else out, replaces the
// file of a server that is gone but not a live one, and leaves nothing when it stops.
#include "server/status_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/control_socket.h"
#include "server/server_log.h"

namespace v6tunnel::testing {
namespace {

namespace fs = std::filesystem;

// Each test puts its socket under a fresh directory. SetUp does not make the "run" part of the
// path, so opening the service has to create it.
class StatusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/v6tunneld-status-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/run/v6tunneld.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Open claims the path and Start begins to answer, in that order. The callback keeps its own
  // copy of the text because it outlives this call. The service stops when the returned pointer is
  // destroyed, so a test must hold on to it while it asks.
  std::unique_ptr<TStatusService> Serve(const std::string& text) {
    auto service = std::make_unique<TStatusService>([text] { return text; });
    std::string error;
    EXPECT_TRUE(service->Open(path_, -1, -1, error)) << error;
    EXPECT_TRUE(service->Start(error)) << error;
    return service;
  }
  std::string dir_, path_;
};

TEST_F(StatusServiceTest, AnswersItsOwnAccountThroughAFileOnlyItCanOpen) {
  auto service = Serve("1 session\n");
  std::string text, error;
  ASSERT_TRUE(QueryStatus(path_, text, error)) << error;
  EXPECT_EQ(text, "1 session\n");
  // lstat does not follow links, so the path itself must be the socket.
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Asked again, it answers again.
  text.clear();
  // The text was cleared, so it can only come from this second request: one answer must not use
  // the service up.
  ASSERT_TRUE(QueryStatus(path_, text, error)) << error;
  EXPECT_EQ(text, "1 session\n");
}

TEST_F(StatusServiceTest, OtherAccountsAreKeptOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to act as another account)";
  auto service = Serve("secret sessions\n");
  // Let the other account through the directories, so that only the socket's own rights count.
  fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir_ + "/run", fs::perms::others_exec, fs::perm_options::add);
  // The child has only the thread that called fork; the service goes on answering in the parent.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string text, error;
    // 0 means refused with nothing leaked, 1 that the request succeeded, 2 that it failed but
    // still handed over the text, and 3 above that the account could not be changed.
    _exit(QueryStatus(path_, text, error) ? 1 : text.find("secret") == std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another account read the status";
}

// The server's own account is allowed only while it is not shared: 990 may ask a server of 990,
// but 65534 may not ask one of 65534 when others use that account too. Root is allowed in both
// cases.
TEST(StatusPeers, RootAlwaysTheOwnAccountUnlessOthersShareIt) {
  struct Case {
    unsigned peer, self;
    bool shared, allowed;
  } cases[] = {
      {0, 0, false, true},        {0, 990, false, true},       {990, 990, false, true},
      {1000, 990, false, false},  {65534, 65534, true, false}, {0, 65534, true, true},
      {1000, 65534, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TStatusService::PeerAllowed(c.peer, c.self, c.shared), c.allowed)
        << c.peer << " asks " << c.self << (c.shared ? " (shared)" : "");
}

// A thousand refused requests make one log line at once and one with their count later.
TEST_F(StatusServiceTest, RefusalsAreLoggedOncePerIntervalWithTheirCount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to act as another account)";
  std::string lines;
  // Log lines go to this string until capture is switched off below, which must happen before the
  // string goes out of scope.
  server_log_testing::CaptureStderr(&lines);
  {
    // The service lives in an inner block, so it is gone before capture ends and its last lines
    // are still caught.
    auto service = std::make_unique<TStatusService>([] { return std::string("sessions\n"); });
    std::string error;
    ASSERT_TRUE(service->Open(path_, -1, -1, error)) << error;
    // A short interval, set before the service starts, lets the later line with the count appear
    // within the test.
    service->SetRefusalLogInterval(std::chrono::milliseconds(300));
    ASSERT_TRUE(service->Start(error)) << error;
    fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(dir_ + "/run", fs::perms::others_exec, fs::perm_options::add);
    // With the file open to all, the kernel no longer keeps the caller out, and the refusal has to
    // come from the service's own check of the peer.
    fs::permissions(path_, fs::perms::all);  // let the other account reach the service itself
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      for (int i = 0; i < 1000; ++i) {
        std::string text, error;
        // The exact text matters: a failed connection would also make QueryStatus fail, but would
        // not be a refusal to count.
        if (QueryStatus(path_, text, error) || error != "-ERR not allowed") _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a request was not refused";
    // This is longer than two intervals of 300 ms, so refusals still uncounted when the child
    // ended have time to be logged.
    usleep(700000);
  }
  server_log_testing::CaptureStderr(nullptr);
  std::size_t count = 0;
  for (std::size_t at = 0; (at = lines.find("status ", at)) != std::string::npos; ++at) ++count;
  // An upper bound and not an exact number, because a slow machine spreads the requests over more
  // intervals.
  EXPECT_LE(count, 10u) << lines;
  EXPECT_NE(lines.find("status asked by uid 65534, refused"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" more times since the last such line"), std::string::npos) << lines;
  // Every refusal is counted once.
  std::uint64_t counted = 0;
  // A line of the first kind stands for one refusal, a line of the second kind for the number it
  // gives. One "asked by" line and one "status refused 999 more times" would make 1000.
  for (std::size_t at = 0; (at = lines.find("status asked by uid", at)) != std::string::npos; ++at)
    ++counted;
  // The number starts 15 characters on, the length of "status refused ", and stoull stops at the
  // space after it.
  for (std::size_t at = 0; (at = lines.find("status refused ", at)) != std::string::npos; ++at)
    counted += std::stoull(lines.substr(at + 15));
  EXPECT_EQ(counted, 1000u) << lines;
}

TEST_F(StatusServiceTest, ReplacesAStaleSocketButNotALiveOne) {
  {
    auto first = Serve("first\n");
    // The second service must fail at Open, before it could take over or remove the file of the
    // first.
    TStatusService second([] { return std::string("second\n"); });
    std::string error;
    EXPECT_FALSE(second.Open(path_, -1, -1, error));
    EXPECT_NE(error.find("another server answers on it"), std::string::npos) << error;
    std::string text;
    ASSERT_TRUE(QueryStatus(path_, text, error)) << error;
    EXPECT_EQ(text, "first\n") << "the refused one removed nothing";
  }
  EXPECT_FALSE(fs::exists(path_)) << "a stopped service leaves no file";
  // A file left by a server killed outright.
  int fd = platform::ControlListen(path_, -1, -1);
  ASSERT_GE(fd, 0);
  platform::ControlClose(fd);
  ASSERT_TRUE(fs::exists(path_));
  auto next = Serve("next\n");
  std::string text, error;
  ASSERT_TRUE(QueryStatus(path_, text, error)) << error;
  EXPECT_EQ(text, "next\n");
}

// Nothing has been created at the path, not even its directory; the error must name the path that
// was tried.
TEST_F(StatusServiceTest, NoServerIsAClearError) {
  std::string text, error;
  EXPECT_FALSE(QueryStatus(path_, text, error));
  EXPECT_NE(error.find("cannot reach the server at " + path_), std::string::npos) << error;
}

TEST(StatusText, OneAlignedLinePerSessionWithUnkeptFiguresShownAsDashes) {
  // The rows differ in their second flag, which decides whether byte counts are shown: false gives
  // dashes, even though the fields hold 0. Times are in seconds since 1970 and printed in UTC, so
  // 86400 is the start of 2 January.
  TStatusRow counted{
      "alice", "192.0.2.2:40000", "fd00::2", "6in4", 0, true, true, 3, 300, 4, 400, 1, ""};
  TStatusRow bare{"bob", "192.0.2.3:40001", "fd00::6", "6in4", 86400, true, false, 5, 0, 6, 0, 0,
                  ""};
  std::string text = FormatStatus("2 sessions, stack linux", {counted, bare});
  std::vector<std::string> lines;
  // Only text that ends in a newline becomes a line here. The four expected are the summary, the
  // header and two rows, so a last row without its newline would fail the count.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], "2 sessions, stack linux");
  EXPECT_EQ(lines[1].rfind("user ", 0), 0u);
  EXPECT_EQ(lines[2].size(), lines[1].size());
  EXPECT_EQ(lines[3].size(), lines[1].size());
  for (const char* part : {"alice", "192.0.2.2:40000", "fd00::2", "6in4", "1970-01-01T00:00:00Z"})
    EXPECT_NE(lines[2].find(part), std::string::npos) << part;
  EXPECT_NE(lines[3].find("1970-01-02T00:00:00Z"), std::string::npos);
  // The spaces around the dash matter, since the dates contain dashes of their own.
  EXPECT_NE(lines[3].find(" - "), std::string::npos) << "bytes not kept: " << lines[3];
  EXPECT_EQ(lines[2].find(" - "), std::string::npos) << lines[2];
}

TEST(StatusText, RoutedPrefixStandsOnALineBeneathItsSession) {
  TStatusRow routed{"carol", "192.0.2.4:40002", "fd00::a", "udp", 0, true, true, 1, 2, 3, 4,
                    0,       "2001:db8:1::/64"};
  std::string text = FormatStatus("1 session, stack linux", {routed});
  // The newlines at both ends of the pattern require the prefix to have a line to itself.
  EXPECT_NE(text.find("\n  routed prefix 2001:db8:1::/64\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace v6tunnel::testing
