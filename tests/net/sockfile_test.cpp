// The connection opener: target text, name resolution, time-outs, library start-up and the
// exit hook.
#include "net/sockfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/loopback_fixture.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

// In network byte order, as the resolver returns addresses.
constexpr std::uint32_t kLoopback = winsock::htonl(0x7F000001);

class SockfileTest : public ::testing::Test {
 protected:
  // Whether the library is started, and the overrides for its start-up error and description, are
  // shared by the whole process. They are reset before and after each test so that none depends on
  // the order of the tests.
  void SetUp() override {
    StopSockets();
    winsock_testing::SetStartupError(0);
    winsock_testing::SetDescription(nullptr);
  }
  void TearDown() override {
    StopSockets();
    winsock_testing::SetStartupError(0);
    winsock_testing::SetDescription(nullptr);
    SetSockfileMessageBox(nullptr);
  }
};

TEST_F(SockfileTest, TargetGivesHostAndPort) {
  struct Case {
    const char* target;
    const char* host;
    std::uint16_t port;
  };
  // The default of 23 is chosen on the whole number, before it is cut to 16 bits. So 0 gives 23,
  // while 65536 is not zero and is cut to port 0. Likewise 65537 leaves 1 and -1 leaves 65535. A
  // dollar sign marks hexadecimal: $50 is 5 * 16 = 80.
  const Case cases[] = {
      {"server", "server", 23},               // no colon
      {"server:", "server", 23},              // empty port
      {"server:0", "server", 23},             //
      {"server:20200", "server", 20200},      //
      {"server:8000:20200", "server", 8000},  // digits before the second colon
      {"server:x12", "server", 23},           // not a number: 0
      {"server:65537", "server", 1},          // low 16 bits only
      {"server:-1", "server", 65535},         //
      {"server:65536", "server", 0},          // low bits 0, though the number was not
      {"server:$50", "server", 80},           //
      {":80", "", 80},                        //
      {"", "", 23},                           //
      {"127.0.0.2:443 ", "127.0.0.2", 443},   // trailing blank: digits so far
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    SocketTarget t = ParseSocketTarget(c.target);
    EXPECT_EQ(t.Host, c.host);
    EXPECT_EQ(t.Port, c.port);
  }
}

TEST_F(SockfileTest, HostsBeginningWithADigitAreNeverLookedUp) {
  // ResolveSocketHost is called directly, without an open before it, so the test starts the
  // library itself.
  nettest::LibraryStarted started;
  struct Case {
    const char* host;
    std::uint32_t addr;
    int lookups;
  };
  // A leading digit commits the host to dotted notation: if it does not parse, the result is
  // InaddrNone and no lookup is tried. An empty host gives address 0, also without a lookup.
  const Case cases[] = {
      {"", 0, 0},
      {"127.0.0.1", kLoopback, 0},
      {"127.1", kLoopback, 0},  // dotted notation's short form
      {"1nvalid", winsock::InaddrNone, 0},
      {"9host.example", winsock::InaddrNone, 0},
      {"localhost", kLoopback, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The counter runs on for the whole process, so only the difference belongs to this case.
    int before = winsock_testing::LookupCalls();
    EXPECT_EQ(ResolveSocketHost(c.host), c.addr);
    EXPECT_EQ(winsock_testing::LookupCalls() - before, c.lookups);
  }
}

TEST_F(SockfileTest, OpensEveryTargetFormOnLoopback) {
  nettest::LoopbackListener listener;
  const ShortString port = IntToText(listener.Port());
  // The port plus 65536 is cut back to the port itself: 50000 becomes 115536, whose low 16 bits
  // are 50000. The last form shows that blanks before the digits are skipped.
  const ShortString cases[] = {
      ShortString("127.0.0.1:") + port,
      ShortString("localhost:") + port,
      ShortString("127.0.0.1:") + port + ":20200",
      ShortString("127.1:") + port,
      ShortString("127.0.0.1:") + IntToText(listener.Port() + 65536),
      ShortString("127.0.0.1:  ") + port,
  };
  for (const ShortString& target : cases) {
    SCOPED_TRACE(target.str());
    std::string received;
    // ReceiveAll returns only once the streams are closed, so the peer needs its own thread. The
    // join below must come before received is read.
    std::thread peer([&] {
      TSocket s = listener.Accept();
      received = nettest::ReceiveAll(s);
      winsock::closesocket(s);
    });
    TextRec in, out;
    ASSERT_TRUE(OpenSocketText(target, in, out, true, 10, 30));
    // Only the first target proves the lazy start, since nothing stops the library between
    // targets.
    EXPECT_TRUE(SocketsStarted());  // started lazily
    EXPECT_EQ(in.Mode, fmInput);
    EXPECT_EQ(out.Mode, fmOutput);
    EXPECT_EQ(in.Handle, out.Handle);
    WriteLine(out, "hello");
    CloseText(out);
    CloseText(in);
    peer.join();
    EXPECT_EQ(received, "hello\r\n");
    EXPECT_EQ(TakeStatus(), 0);
  }
}

TEST_F(SockfileTest, TimeOutsAreScaledByTheLibrarysUnit) {
  struct Case {
    const char* description;
    std::int32_t unit;
    std::int32_t sendSeconds, recvSeconds;
    std::uint32_t sendMs, recvMs;  // as the socket then holds them
  };
  // Each expected value is the seconds times the unit: 30 * 1000 = 30000 normally, but 30 * 1 = 30
  // when the description begins with the name in the second row. That match is exact in case and
  // position.
  const Case cases[] = {
      {nullptr, 1000, 10, 30, 10000, 30000},
      {"Zarvoke IPv6 stack", 1, 10, 30, 10, 30},  // words carry seconds
      {"zarvoke", 1000, 10, 30, 10000, 30000},    // case-sensitive
      {" Zarvoke", 1000, 10, 30, 10000, 30000},   // at the first character
      {"", 1000, 10, 30, 10000, 30000},
      {nullptr, 1000, 0, -5, 0, 0},  // 0 or less sets nothing
      {nullptr, 1000, -1, 2, 0, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description ? c.description : "default");
    winsock_testing::SetDescription(c.description);
    // The unit is settled when the library starts, so a new description takes effect only after a
    // stop and a start.
    StopSockets();
    StartSockets();
    ASSERT_TRUE(SocketsStarted());
    EXPECT_EQ(TimeoutUnit(), c.unit);
    TSocket s = winsock::socket(winsock::AfInet, winsock::SockStream, 0);
    ASSERT_NE(s, winsock::InvalidSocket);
    SetSocketTimeouts(s, c.sendSeconds, c.recvSeconds);
    // The kernel keeps time-outs in clock ticks: allow its rounding up.
    EXPECT_NEAR(winsock_testing::SocketTimeoutMs(s, true), c.sendMs + 5.0, 5.0);
    // A centre 5 above the expected value with a tolerance of 5 accepts 30000 to 30010 for 30000,
    // so rounding down would fail.
    EXPECT_NEAR(winsock_testing::SocketTimeoutMs(s, false), c.recvMs + 5.0, 5.0);
    winsock::closesocket(s);
  }
}

// Collects every box in order, so the test can check the number of boxes as well as their text; it
// has to be cleared first.
std::string boxes;
void RecordBox(std::string_view text, std::string_view caption) {
  boxes += std::string(caption) + "|" + std::string(text) + ";";
}

TEST_F(SockfileTest, FailedStartUpShowsTheBoxAndIsTriedAgain) {
  nettest::LoopbackListener listener;
  const ShortString target = ShortString("127.0.0.1:") + IntToText(listener.Port());
  boxes.clear();
  SetSockfileMessageBox(RecordBox);
  winsock_testing::SetStartupError(winsock::WSASYSNOTREADY);
  winsock_testing::SetDescription("Zarvoke");
  TextRec in, out;
  EXPECT_FALSE(OpenSocketText(target, in, out, true, 10, 30));  // no socket without a library
  EXPECT_FALSE(SocketsStarted());
  // The description alone would give 1, but a failed start leaves the default unit in place.
  EXPECT_EQ(TimeoutUnit(), 1000);
  // The failure is not remembered: the second open tries to start the library again and shows a
  // second box.
  EXPECT_FALSE(OpenSocketText(target, in, out, true, 10, 30));
  EXPECT_EQ(boxes, "Sockfile unit|Error starting winsock;Sockfile unit|Error starting winsock;");

  winsock_testing::SetStartupError(0);
  // Accepts the one connection and closes it at once; the test needs only the open to succeed.
  std::thread peer([&] { winsock::closesocket(listener.Accept()); });
  EXPECT_TRUE(OpenSocketText(target, in, out, true, 10, 30));
  peer.join();
  EXPECT_TRUE(SocketsStarted());
  EXPECT_EQ(TimeoutUnit(), 1);
  CloseText(out);
  CloseText(in);
  // Still two boxes, so the open that worked added none.
  EXPECT_EQ(boxes.size(), 2 * std::string("Sockfile unit|Error starting winsock;").size());
}

TEST_F(SockfileTest, AttachStartsTheLibraryAndBindsBothStreams) {
  nettest::LoopbackListener listener;
  TSocket client, server;
  ASSERT_TRUE(nettest::ConnectedPair(listener, &client, &server));
  // ConnectedPair starts the library through its own LibraryStarted, which the module does not
  // count as its own start.
  ASSERT_FALSE(SocketsStarted());
  TextRec in, out;
  EXPECT_TRUE(AttachSocketText(client, in, out, true, 10, 0));
  EXPECT_TRUE(SocketsStarted());
  // 10 s at the default unit of 1000 is 10000 ms; a receive time-out of 0 leaves the socket
  // without one.
  EXPECT_EQ(winsock_testing::SocketTimeoutMs(client, true), 10000u);
  EXPECT_EQ(winsock_testing::SocketTimeoutMs(client, false), 0u);
  nettest::SendAll(server, "+OK hi\r\n");
  ShortString line;
  ReadLine(in, line);
  EXPECT_EQ(line, "+OK hi");
  CloseText(out);
  CloseText(in);
  // Nothing was written, so the server sees only the close. Getting the empty text at once, rather
  // than after the silence limit, depends on the two closes having shut the client socket.
  EXPECT_EQ(nettest::ReceiveAll(server), "");
  winsock::closesocket(server);
}

TEST_F(SockfileTest, StopReleasesOnlyAStartedLibrary) {
  int before = winsock_testing::CleanupCalls();
  // The library is not started here, so this stop must leave the cleanup count alone.
  StopSockets();
  EXPECT_EQ(winsock_testing::CleanupCalls(), before);
  StartSockets();
  StopSockets();
  StopSockets();
  // Two stops after one start add a single cleanup: the second finds nothing to release.
  EXPECT_EQ(winsock_testing::CleanupCalls(), before + 1);
  EXPECT_FALSE(SocketsStarted());
}

int cleanupsAtStart = 0;
void ReportCleanups() {
  std::fprintf(stderr, "cleanups=%d started=%d\n",
               winsock_testing::CleanupCalls() - cleanupsAtStart, SocketsStarted() ? 1 : 0);
}

// Runs in a child process: registers the report before the module's hook, so it runs after it.
void ExitAfterInit(bool connect) {
  // The count may already be above zero from SetUp or earlier calls, so the report prints only
  // what was added from here on.
  cleanupsAtStart = winsock_testing::CleanupCalls();
  std::atexit(ReportCleanups);
  InitSockfile();
  InitSockfile();  // idempotent
  if (connect) StartSockets();
  // exit runs the registered handlers in reverse order, which both the module's hook and the
  // report depend on.
  std::exit(0);
}

TEST_F(SockfileTest, ExitHookReleasesTheLibraryOnlyIfStarted) {
  // This style runs the test anew in a fresh process for each child, so threads of the parent
  // cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches its pattern against the child's stderr, which is where the report is
  // printed. The started=0 shows that the hook had already stopped the library by then.
  EXPECT_EXIT(ExitAfterInit(true), ::testing::ExitedWithCode(0), "cleanups=1 started=0");
  EXPECT_EXIT(ExitAfterInit(false), ::testing::ExitedWithCode(0), "cleanups=0 started=0");
}

}  // namespace
}  // namespace v6tunnel
