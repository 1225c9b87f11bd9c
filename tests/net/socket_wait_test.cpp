// Socket calls of a thread with a blocking-wait hook: they wait in short slices, run the hook
// between them, keep to the socket's time-outs, and fail with WSAEINTR when the hook abandons
// the wait. Real connections on 127.0.0.1; the peer is a test thread.
#include "platform/socket_wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback_fixture.h"
#include "net/sockfile.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

using Clock = std::chrono::steady_clock;
using nettest::ConnectedPair;
using nettest::LibraryStarted;
using nettest::LoopbackListener;
using nettest::SendAll;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Records when it runs; abandons the wait once `abandonAfter` calls have been made (0: never).
class RecordingHook : public platform::TBlockingWaitHook {
 public:
  // Installs itself for the scope of the object and keeps the hook it replaces, which the
  // destructor puts back.
  explicit RecordingHook(int abandonAfter = 0) : abandonAfter_(abandonAfter) {
    previous_ = platform::SetBlockingWaitHook(this);
  }
  ~RecordingHook() override { platform::SetBlockingWaitHook(previous_); }
  bool ContinueWaiting() override {
    calls.push_back(Clock::now());
    // The call is recorded before the test, so with abandonAfter 3 the first two calls return true
    // and the third returns false.
    return abandonAfter_ == 0 || static_cast<int>(calls.size()) < abandonAfter_;
  }
  // The longest time between two calls (from `start` for the first).
  long long LongestGapMs(Clock::time_point start) const {
    // The stretch after the last call is not measured, and with no calls the result is 0, so a
    // small gap means something only together with a minimum number of calls.
    long long gap = 0;
    Clock::time_point last = start;
    for (auto t : calls) {
      gap = std::max<long long>(
          gap, std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count());
      last = t;
    }
    return gap;
  }
  std::vector<Clock::time_point> calls;

 private:
  int abandonAfter_;
  platform::TBlockingWaitHook* previous_;
};

void SetTimeoutMs(TSocket s, int option, std::uint32_t ms) {
  // The option value is two 32-bit words, the milliseconds in the first and zero in the second.
  std::uint32_t value[2] = {ms, 0};
  ASSERT_EQ(winsock::setsockopt(s, winsock::SolSocket, option, reinterpret_cast<const char*>(value),
                                sizeof value),
            0);
}

class SocketWaitTest : public ::testing::Test {
 protected:
  // client_ is the end under test and server_ the peer's end.
  void SetUp() override { ASSERT_TRUE(ConnectedPair(listener_, &client_, &server_)); }
  void TearDown() override {
    // The peer thread may still be sending on server_, so it is joined before either socket is
    // closed.
    if (peer_.joinable()) peer_.join();
    winsock::closesocket(client_);
    winsock::closesocket(server_);
  }
  // The peer sends `text` after `delayMs`.
  void SendLater(std::string text, int delayMs) {
    // The text is copied into the thread, which outlives this call. server_ is read through this
    // only when the thread sends, so it must hold the right socket by then and stay unchanged
    // until the join.
    peer_ = std::thread([this, text, delayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      SendAll(server_, text);
    });
  }

  // Declared first and so destroyed last: the listener closes its socket while the library is
  // still started.
  LibraryStarted library_;
  LoopbackListener listener_;
  TSocket client_ = winsock::InvalidSocket, server_ = winsock::InvalidSocket;
  std::thread peer_;
};

TEST_F(SocketWaitTest, ReceiveRunsTheHookWhileItWaits) {
  RecordingHook hook;
  SendLater("+OK late\r\n", 200);
  char buf[64];
  const auto start = Clock::now();
  const int n = winsock::recv(client_, buf, sizeof buf, 0);
  ASSERT_EQ(n, 10);
  EXPECT_EQ(std::string(buf, 10), "+OK late\r\n");
  // Five calls within the 200 ms delay mean slices of roughly 40 ms or shorter.
  EXPECT_GE(hook.calls.size(), 5u);
  EXPECT_LT(hook.LongestGapMs(start), 100) << "the window would stop painting";
}

TEST_F(SocketWaitTest, ReadyDataIsTakenWithoutTheHook) {
  RecordingHook hook;
  ASSERT_TRUE(SendAll(server_, "+OK\r\n"));
  // Gives the bytes time to reach the client's receive queue; a receive that came too early would
  // have to wait and would run the hook.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char buf[16];
  EXPECT_EQ(winsock::recv(client_, buf, sizeof buf, 0), 5);
  EXPECT_EQ(winsock::send(client_, "PING\r\n", 6, 0), 6);
  EXPECT_TRUE(hook.calls.empty());
}

TEST_F(SocketWaitTest, AnAbandonedWaitFailsWithEintr) {
  struct Case {
    const char* name;
    std::function<int(TSocket)> call;
  } cases[] = {
      {"recv",
       [](TSocket s) {
         char buf[16];
         return winsock::recv(s, buf, sizeof buf, 0);
       }},
      {"send into a full window",
       [](TSocket s) {
         std::string block(1 << 16, 'x');
         // The peer never reads, so the buffers fill until a send has to wait. The bound of 10000
         // blocks of 65536 bytes, about 655 MB, ends the loop should no send ever fail.
         for (int i = 0; i < 10000; ++i) {
           if (winsock::send(s, block.data(), static_cast<int>(block.size()), 0) < 0) return -1;
         }
         return 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hook for each case starts its count at zero. Both cases use the same connection, so
    // the send also shows that an abandoned receive leaves the socket usable.
    RecordingHook hook(3);
    const auto start = Clock::now();
    EXPECT_EQ(c.call(client_), winsock::SocketError);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEINTR);
    EXPECT_EQ(hook.calls.size(), 3u);
    EXPECT_LT(MsSince(start), 1000);
  }
}

TEST_F(SocketWaitTest, TheSocketsTimeOutStillHolds) {
  SetTimeoutMs(client_, winsock::SoRcvTimeo, 150);
  RecordingHook hook;
  char buf[16];
  const auto start = Clock::now();
  EXPECT_EQ(winsock::recv(client_, buf, sizeof buf, 0), winsock::SocketError);
  EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAETIMEDOUT);
  // The lower bound leaves 10 ms of slack below the 150 ms set; the upper one only rules out a
  // wait that ignores the time-out.
  EXPECT_GE(MsSince(start), 140);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_GE(hook.calls.size(), 3u);
}

TEST_F(SocketWaitTest, TextStreamsReadThroughTheHook) {
  // This test opens its own connection. The members are reset after closing so that TearDown does
  // not close the old descriptor numbers again, which new sockets may have taken over by then.
  winsock::closesocket(client_);
  winsock::closesocket(server_);
  client_ = server_ = winsock::InvalidSocket;
  RecordingHook hook;
  TextRec in, out;
  ShortString target = ShortString("127.0.0.1:") + IntToText(listener_.Port());
  ASSERT_TRUE(OpenSocketText(target, in, out, true, 10, 10));
  // The open has already succeeded through the listen backlog; the pair from SetUp was accepted
  // earlier, so the next connection in line is this one.
  server_ = listener_.Accept();
  ASSERT_NE(server_, winsock::InvalidSocket);
  SendLater("+OK c0ffee\r\n", 100);
  // End of input cannot be decided before a byte or the peer's close arrives, so the 100 ms wait
  // takes place here and not in ReadLine.
  EXPECT_FALSE(TextEof(in));
  ShortString line;
  ReadLine(in, line);
  EXPECT_EQ(line, "+OK c0ffee");
  EXPECT_EQ(TakeStatus(), 0);
  EXPECT_FALSE(hook.calls.empty());
  CloseText(out);
  CloseText(in);
  TakeStatus();
}

TEST(SocketWaitConnect, ConnectAndLookUpWithTheHook) {
  LibraryStarted library;
  LoopbackListener listener;
  RecordingHook hook;
  struct Case {
    const char* target;
    bool opens;
    int error;
  } cases[] = {
      {"127.0.0.1", true, 0},
      {"localhost", true, 0},
      {"127.0.0.1", false, winsock::WSAECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::uint16_t port = c.opens ? listener.Port() : nettest::RefusedPort();
    ShortString target = ShortString(c.target) + ":" + IntToText(port);
    TextRec in, out;
    // Clears any earlier code, so the error checked below comes from this open.
    winsock::WSASetLastError(0);
    ASSERT_EQ(OpenSocketText(target, in, out, true, 10, 1), c.opens);
    if (!c.opens) {
      EXPECT_EQ(winsock::WSAGetLastError(), c.error);
      continue;
    }
    TSocket peer = listener.Accept();
    ASSERT_NE(peer, winsock::InvalidSocket);
    // The socket is blocking again: without the hook a receive waits out its time-out.
    RecordingHook* installed = &hook;
    // The peer stays open and silent, so only the receive time-out of 1 s, the last argument of
    // the open, can end the TextEof below. Had the socket been left non-blocking, the call would
    // return at once and miss the 900 ms bound.
    platform::SetBlockingWaitHook(nullptr);
    const auto start = Clock::now();
    EXPECT_TRUE(TextEof(in));
    EXPECT_GE(MsSince(start), 900);
    // The next case needs the hook again for its own connect and lookup.
    platform::SetBlockingWaitHook(installed);
    CloseText(out);
    CloseText(in);
    TakeStatus();
    winsock::closesocket(peer);
  }
}

}  // namespace
}  // namespace v6tunnel
