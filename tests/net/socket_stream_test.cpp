// Text streams over real TCP connections on 127.0.0.1; the server is a test thread.
#include <gtest/gtest.h>

#include <atomic>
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

using nettest::LoopbackListener;
using nettest::OpenDescriptorCount;
using nettest::ReceiveAll;
using nettest::ReceiveBytes;
using nettest::SendAll;

class SocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSockets();
    TakeStatus();
  }
  void TearDown() override {
    Finish();
    StopSockets();
  }

  ShortString Target() const { return ShortString("127.0.0.1:") + IntToText(listener_.Port()); }

  // Opens in_/out_ to the listener; `serve` plays the server on the accepted socket, which is
  // closed when it returns.
  void Connect(std::function<void(TSocket)> serve, std::int32_t recvTimeout = 10,
               bool autoFlush = true) {
    peer_ = std::thread([this, serve] {
      TSocket s = listener_.Accept();
      if (s == winsock::InvalidSocket) return;
      serve(s);
      winsock::closesocket(s);
    });
    ASSERT_TRUE(OpenSocketText(Target(), in_, out_, autoFlush, 10, recvTimeout));
  }
  void Finish() {
    if (peer_.joinable()) peer_.join();
  }
  void CloseBoth() {
    CloseText(out_);
    CloseText(in_);
  }

  LoopbackListener listener_;
  TextRec in_, out_;
  std::thread peer_;
};

TEST_F(SocketStreamTest, ReadsLinesAsThePeerSendsThem) {
  struct Case {
    const char* name;
    std::string peerSends;  // then the peer closes
    std::vector<std::string> lines;
  };
  const std::string longLine(300, 'a');
  const std::string midLine(200, 'b');  // crosses the 128-byte buffer
  const Case cases[] = {
      {"greeting", "+OK\r\n", {"+OK"}},
      {"line feed alone is text", "+OK hi\nworld\r\n", {"+OK hi\nworld"}},
      {"over-long line cut at 255", longLine + "\r\nnext\r\n", {longLine.substr(0, 255), "next"}},
      {"line over two buffers", midLine + "\r\n", {midLine}},
      {"byte 26 becomes a blank", std::string("a\x1a") + "b\r\n", {"a b"}},
      {"carriage return alone", "x\ry\r\n", {"x", "y"}},
      {"empty lines", "one\r\n\r\ntwo\r\n", {"one", "", "two"}},
      {"last line without end", "tail", {"tail"}},
      {"nothing at all", "", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect([&](TSocket s) { SendAll(s, c.peerSends); });
    ShortString line;
    for (const std::string& want : c.lines) {
      ReadLine(in_, line);
      EXPECT_EQ(line.str(), want);
    }
    EXPECT_TRUE(TextEof(in_));  // the peer closed: end of input, no status
    EXPECT_EQ(TakeStatus(), 0);
    Finish();
    CloseBoth();
    TakeStatus();
  }
}

TEST_F(SocketStreamTest, LineFeedAloneKeepsTheReadWaitingForCarriageReturn) {
  Connect([](TSocket s) {
    SendAll(s, "abc\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SendAll(s, "def\r\n");
    ReceiveAll(s);
  });
  ShortString line;
  ReadLine(in_, line);
  EXPECT_EQ(line, "abc\ndef");
  EXPECT_EQ(TakeStatus(), 0);
  CloseBoth();
}

TEST_F(SocketStreamTest, ReceiveTimeOutStaysPendingUntilTheNextWriteTakesIt) {
  std::string received;
  Connect(
      [&](TSocket s) {
        SendAll(s, "+OK\n");  // never ended by a carriage return
        received = ReceiveAll(s, 20000);
      },
      1);
  ShortString line;
  ReadLine(in_, line);  // the whole line had 1 s to arrive
  EXPECT_EQ(line, "+OK\n");
  WriteLine(out_, "PING");
  EXPECT_EQ(TakeStatus(), winsock::WSAETIMEDOUT);  // the read's code, although the line went out
  CloseBoth();
  Finish();
  EXPECT_EQ(received, "PING\r\n");
}

// A peer that keeps sending without ever ending the line cannot hold the reader beyond the
// receive time-out: the whole line must arrive within it, or the read fails as a silent
// peer's does.
TEST_F(SocketStreamTest, AWholeLineMustArriveWithinTheReceiveTimeOut) {
  std::atomic<bool> stop{false};
  Connect(
      [&](TSocket s) {
        SendAll(s, "+OK");
        // One byte every 100 ms for up to 8 s: each receive alone is well inside 1 s.
        for (int i = 0; i < 80 && !stop; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!SendAll(s, "x")) break;
        }
      },
      1);
  const auto start = std::chrono::steady_clock::now();
  ShortString line;
  ReadLine(in_, line);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  EXPECT_EQ(TakeStatus(), winsock::WSAETIMEDOUT);
  EXPECT_EQ(line.view().substr(0, 4), "+OKx");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));

  // The next line has a receive time-out of its own: a reply that now arrives whole is read.
  CloseBoth();
  Finish();
  Connect([](TSocket s) { SendAll(s, "+OK bye\r\n"); }, 1);
  ReadLine(in_, line);
  EXPECT_EQ(line, "+OK bye");
  EXPECT_EQ(TakeStatus(), 0);
  CloseBoth();
}

TEST_F(SocketStreamTest, ALineThatKeepsArrivingWithinTheTimeOutIsRead) {
  Connect(
      [](TSocket s) {
        for (const char* part : {"+O", "K ", "a", "b\r\n", "next", "\r\n"}) {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          SendAll(s, part);
        }
      },
      1);
  ShortString line;
  ReadLine(in_, line);
  EXPECT_EQ(line, "+OK ab");
  ReadLine(in_, line);  // its own second: begun at the read, not at the line before
  EXPECT_EQ(line, "next");
  EXPECT_EQ(TakeStatus(), 0);
  CloseBoth();
}

TEST_F(SocketStreamTest, LongLinesAreSentWhole) {
  std::string received;
  const std::string line = std::string(300, 'z') + "!";
  Connect([&](TSocket s) { received = ReceiveBytes(s, line.size() + 2); });
  WriteLine(out_, line);
  EXPECT_EQ(TakeStatus(), 0);
  Finish();
  EXPECT_EQ(received, line + "\r\n");
  CloseBoth();
}

TEST_F(SocketStreamTest, WithoutAutomaticFlushLinesWaitForFlush) {
  std::string early, later;
  Connect(
      [&](TSocket s) {
        early = ReceiveBytes(s, 6, 300);
        later = ReceiveBytes(s, 6);
      },
      10, false);
  WriteLine(out_, "held");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  FlushText(out_);
  Finish();
  EXPECT_EQ(early, "");
  EXPECT_EQ(early + later, "held\r\n");
  EXPECT_EQ(TakeStatus(), 0);
  CloseBoth();
}

TEST_F(SocketStreamTest, WritesToAClosedPeerSetThePendingStatus) {
  Connect([](TSocket s) {
    winsock::TLinger abortive{1, 0};
    winsock::setsockopt(s, winsock::SolSocket, winsock::SoLinger,
                        reinterpret_cast<const char*>(&abortive), sizeof abortive);
  });
  Finish();  // the peer has reset the connection
  std::int32_t status = 0;
  for (int i = 0; i < 100 && status == 0; ++i) {
    WriteLine(out_, "PING");  // never raises SIGPIPE
    status = TakeStatus();
    if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, winsock::WSAECONNRESET);
  CloseBoth();
}

// Socket failures carry the library's numbers, never a stream's misuse codes 102..105 (a
// reset is 104 as a Linux errno, which would read as "not open for input").
TEST_F(SocketStreamTest, AResetWhileReadingIsTheLibrarysResetNumber) {
  Connect([](TSocket s) {
    SendAll(s, "+OK");
    winsock::TLinger abortive{1, 0};
    winsock::setsockopt(s, winsock::SolSocket, winsock::SoLinger,
                        reinterpret_cast<const char*>(&abortive), sizeof abortive);
  });
  Finish();  // the peer has reset the connection
  ShortString line;
  ReadLine(in_, line);
  EXPECT_EQ(TakeStatus(), winsock::WSAECONNRESET);
  CloseBoth();
}

TEST_F(SocketStreamTest, ClosingBothStreamsClosesTheSocketOnce) {
  int base = OpenDescriptorCount();
  std::string received = "unset";
  Connect([&](TSocket s) { received = ReceiveAll(s); });
  WriteText(out_, "bye");
  CloseText(out_);  // sends the rest, shuts down, closes
  EXPECT_EQ(TakeStatus(), 0);
  Finish();
  EXPECT_EQ(received, "bye");
  EXPECT_EQ(OpenDescriptorCount(), base);
  CloseText(in_);  // finds the socket gone
  EXPECT_EQ(TakeStatus(), 0);
  EXPECT_EQ(OpenDescriptorCount(), base);
}

TEST_F(SocketStreamTest, AClosedStreamNeverTouchesAReusedDescriptor) {
  Connect([](TSocket s) { ReceiveAll(s); });
  TSocket old = in_.Handle;
  CloseText(in_);  // input first this time: the output stream still holds a byte
  Finish();
  // A new connection, most likely on the same descriptor number.
  TSocket client, server;
  ASSERT_TRUE(nettest::ConnectedPair(listener_, &client, &server));
  if (client != old) GTEST_LOG_(INFO) << "descriptor not reused; checks still apply";
  WriteText(out_, "stale");
  CloseText(out_);  // its final send must not reach the new socket
  EXPECT_EQ(TakeStatus(), winsock::WSAENOTSOCK);
  ShortString line;
  ReadLine(in_, line);
  EXPECT_EQ(TakeStatus(), winsock::WSAENOTSOCK);
  ASSERT_TRUE(SendAll(client, "fresh"));
  winsock::closesocket(client);
  EXPECT_EQ(ReceiveAll(server), "fresh");
  winsock::closesocket(server);
}

TEST_F(SocketStreamTest, FailingCloseIsRetriedAsAbortiveClose) {
  int base = OpenDescriptorCount();
  Connect([](TSocket s) { ReceiveAll(s); });
  winsock_testing::FailNextClose(out_.Handle, winsock::WSAEINTR);
  CloseText(out_);
  EXPECT_EQ(TakeStatus(), 0);  // the second closesocket worked
  Finish();
  EXPECT_EQ(OpenDescriptorCount(), base);
  CloseText(in_);
  EXPECT_EQ(TakeStatus(), 0);
}

TEST_F(SocketStreamTest, NoDescriptorLeaksOverAThousandFailedConnects) {
  const ShortString refused = ShortString("127.0.0.1:") + IntToText(nettest::RefusedPort());
  TextRec in, out;
  std::memset(static_cast<void*>(&in), 0x5A, sizeof in);
  std::memset(static_cast<void*>(&out), 0xA5, sizeof out);
  TextRec inBefore = in, outBefore = out;
  int base = OpenDescriptorCount();
  int opened = 0;
  for (int i = 0; i < 1000; ++i) opened += OpenSocketText(refused, in, out, true, 1, 1);
  opened += OpenSocketText("", in, out, true, 1, 1);
  opened += OpenSocketText(":80", in, out, true, 1, 1);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(OpenDescriptorCount(), base);
  EXPECT_EQ(std::memcmp(&in, &inBefore, sizeof in), 0);  // streams untouched
  EXPECT_EQ(std::memcmp(&out, &outBefore, sizeof out), 0);
}

}  // namespace
}  // namespace v6tunnel
