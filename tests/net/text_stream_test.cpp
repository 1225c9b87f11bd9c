// Text-stream rules against a scripted in-memory driver: status codes, the pending status,
// refill boundaries and the driver interface.
#include "net/text_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/win_sock.h"

namespace v6tunnel {
namespace {

// A driver that hands out scripted chunks (one per refill; an entry < 0 fails with that code
// negated) and records what is sent.
struct Script {
  // Refill n takes entry n of both chunks and failures, so a refill meant to fail still needs a
  // placeholder chunk in its place.
  std::vector<std::string> chunks;
  std::vector<int> failures;  // per refill: 0 or an error code
  std::size_t next = 0;
  std::string sent;
  int sends = 0, flushes = 0, closes = 0;
  int sendError = 0;
};
// The driver functions receive nothing but the TextRec, so they reach the running test's script
// through this pointer. SetUp must set it before any stream is used.
Script* script = nullptr;

// Empties the buffer before anything can fail, so a failed refill leaves no old characters to be
// read again. Past the last chunk it returns 0 with BufEnd still 0, which the stream takes as end
// of input. A chunk is copied whole, so it must fit the record's buffer.
std::int32_t MemRead(TextRec& t) {
  t.BufPos = 0;
  t.BufEnd = 0;
  // Counts failing refills too, so a retry moves on to the next entry instead of failing for ever.
  std::size_t i = script->next++;
  if (i < script->failures.size() && script->failures[i] != 0) return script->failures[i];
  if (i >= script->chunks.size()) return 0;
  const std::string& c = script->chunks[i];
  std::memcpy(t.BufPtr, c.data(), c.size());
  t.BufEnd = static_cast<std::uint32_t>(c.size());
  return 0;
}
// BufPos is the number of characters waiting. An empty buffer is not counted as a send, which
// keeps the send counts in the tests exact.
std::int32_t MemWrite(TextRec& t) {
  if (t.BufPos == 0) return 0;
  script->sends++;
  std::uint32_t n = t.BufPos;
  // Reset before the error check: a failed send drops its characters, and no later flush or close
  // sends them again.
  t.BufPos = 0;
  if (script->sendError) return script->sendError;
  script->sent.append(t.BufPtr, n);
  return 0;
}
std::int32_t MemFlush(TextRec& t) {
  script->flushes++;
  return MemWrite(t);
}
// Chooses the buffer functions from the mode the stream set before the call. Appending arrives as
// fmInOut and is turned into fmOutput, the mode a test later expects to find.
std::int32_t MemOpen(TextRec& t) {
  t.InOutFunc = t.Mode == fmInput ? MemRead : MemWrite;
  t.FlushFunc = t.Mode == fmInput ? nullptr : MemFlush;
  if (t.Mode == fmInOut) t.Mode = fmOutput;
  return 0;
}
std::int32_t MemClose(TextRec&) {
  script->closes++;
  return 0;
}

// Leaves the record closed but bound to the driver. InOutFunc and FlushFunc are not set here,
// because MemOpen fills them in when the stream is opened.
void BindMem(TextRec& t) {
  t.Mode = fmClosed;
  t.BufSize = kTextBufferSize;
  t.BufPtr = t.Buffer;
  t.OpenFunc = MemOpen;
  t.CloseFunc = MemClose;
}

class TextStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = &s_;
    // Throws away a status that an earlier test may have left pending on this thread, which would
    // otherwise show up as this test's result.
    TakeStatus();
    BindMem(t_);
  }
  void TearDown() override { script = nullptr; }
  Script s_;
  TextRec t_;
};

TEST_F(TextStreamTest, WrongModeGivesItsStatusCode) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    void (*op)(TextRec&);
    std::int32_t status;
  };
  const Case cases[] = {
      {"open unbound", 0, OpenRead, kStatusNotAssigned},
      {"open garbage mode", 1234, OpenWrite, kStatusNotAssigned},
      {"read closed", fmClosed,
       [](TextRec& t) {
         ShortString x;
         ReadText(t, x);
       },
       kStatusNotInput},
      {"skip closed", fmClosed, SkipLine, kStatusNotInput},
      {"eof closed", fmClosed, [](TextRec& t) { EXPECT_TRUE(TextEof(t)); }, kStatusNotInput},
      {"write closed", fmClosed, [](TextRec& t) { WriteText(t, "x"); }, kStatusNotOutput},
      {"line end closed", fmClosed, WriteLineEnd, kStatusNotOutput},
      {"write to input", fmInput, [](TextRec& t) { WriteLine(t, "x"); }, kStatusNotOutput},
      {"read from output", fmOutput,
       [](TextRec& t) {
         ShortString x;
         ReadText(t, x);
       },
       kStatusNotInput},
      {"flush closed", fmClosed, FlushText, kStatusNotOpen},
      {"close closed", fmClosed, CloseText, kStatusNotOpen},
      {"close unbound", 0, CloseText, kStatusNotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextRec t;
    BindMem(t);
    // Overrides the closed mode from BindMem, so the mode word alone is wrong while the driver
    // stays bound.
    t.Mode = c.mode;
    c.op(t);
    EXPECT_EQ(TakeStatus(), c.status);
    EXPECT_EQ(TakeStatus(), 0);  // taken means reset
    // The mode check has to come before any driver call, so nothing may have been sent.
    EXPECT_EQ(s_.sends, 0);
  }
}

TEST_F(TextStreamTest, PendingStatusSurvivesLaterSuccessAndIsPerThread) {
  TextRec unbound;
  FlushText(unbound);  // 103 pending
  OpenWrite(t_);
  WriteLine(t_, "ok");  // succeeds, does not clear the code
  // Starts at -1 so that the 0 expected below can only come from the other thread's own, empty
  // status.
  std::int32_t other = -1;
  std::thread([&] { other = TakeStatus(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(TakeStatus(), kStatusNotOpen);
  EXPECT_EQ(s_.sent, "ok\r\n");
}

TEST_F(TextStreamTest, LinesAcrossRefillBoundaries) {
  // CR at the end of one refill, LF at the start of the next; a line split over refills.
  s_.chunks = {"+OK one\r", "\nsec", "ond\r\nthird\r", "x\r\n"};
  OpenRead(t_);
  ShortString line;
  // "+OK one" ends with a CR as the last character of its refill, so the LF opening the next one
  // must be swallowed or an empty line would follow. "third" also ends with a CR, but the next
  // refill starts with "x": the CR alone ends the line and the "x" must be kept.
  const char* want[] = {"+OK one", "second", "third", "x"};
  for (const char* w : want) {
    ReadLine(t_, line);
    EXPECT_EQ(line, w);
  }
  EXPECT_TRUE(TextEof(t_));
  EXPECT_EQ(TakeStatus(), 0);
}

TEST_F(TextStreamTest, FailedRefillYieldsEndOfInputAndRetriesNextTime) {
  s_.chunks = {"", "later\r\n"};
  s_.failures = {winsock::WSAETIMEDOUT, 0};
  OpenRead(t_);
  // A failed refill looks like end of input to the caller; only the pending status tells the two
  // apart.
  EXPECT_TRUE(TextEof(t_));
  EXPECT_EQ(TakeStatus(), winsock::WSAETIMEDOUT);
  ShortString line;
  ReadLine(t_, line);  // the mark was not stored: the next read refills again
  EXPECT_EQ(line, "later");
  EXPECT_EQ(TakeStatus(), 0);
}

TEST_F(TextStreamTest, ReadTextStopsAtMaximumAndLeavesTheRest) {
  s_.chunks = {"abcdef\r\n"};
  OpenRead(t_);
  ShortString part;
  ReadText(t_, part, 4);
  EXPECT_EQ(part, "abcd");
  // Asks for up to 4 again but gets 2, because reading stops in front of the line end and leaves
  // it in the buffer.
  ReadText(t_, part, 4);
  EXPECT_EQ(part, "ef");
  // Consumes the CR LF that ReadText left. Without it there would still be input, and TextEof
  // would be false.
  SkipLine(t_);
  EXPECT_TRUE(TextEof(t_));
}

TEST_F(TextStreamTest, WriteSendsEachFullBufferAndFlushesAfterTheLine) {
  OpenWrite(t_);
  std::string text(300, 'q');
  WriteLine(t_, text);
  EXPECT_EQ(s_.sent, text + "\r\n");
  // The 300 characters and the two of the line end make 302. The two full buffers go out through
  // InOutFunc, and the last 46 through the single flush.
  EXPECT_EQ(s_.sends, 3);  // 128 + 128 + 46
  EXPECT_EQ(s_.flushes, 1);
  EXPECT_EQ(TakeStatus(), 0);
}

TEST_F(TextStreamTest, SendFailureDropsTheRestAndIsPending) {
  OpenWrite(t_);
  s_.sendError = winsock::WSAECONNRESET;
  WriteText(t_, std::string(300, 'q'));
  // The first full buffer fails and the remaining 172 characters are not tried.
  EXPECT_EQ(s_.sends, 1);
  EXPECT_EQ(t_.BufPos, 0u);
  EXPECT_EQ(TakeStatus(), winsock::WSAECONNRESET);
}

TEST_F(TextStreamTest, CloseSendsTheRestThenCloses) {
  OpenAppend(t_);  // the driver turns appending into writing
  EXPECT_EQ(t_.Mode, fmOutput);
  WriteText(t_, "tail");
  CloseText(t_);
  // Four characters do not fill the buffer, so it is the close that sends them.
  EXPECT_EQ(s_.sent, "tail");
  EXPECT_EQ(s_.closes, 1);

  // A failed final send skips the close operation and leaves its code pending.
  BindMem(t_);
  OpenWrite(t_);
  WriteText(t_, "x");
  s_.sendError = winsock::WSAECONNABORTED;
  CloseText(t_);
  // Still 1 from the first close: the failed send kept MemClose from being called again.
  EXPECT_EQ(s_.closes, 1);
  EXPECT_EQ(TakeStatus(), winsock::WSAECONNABORTED);
}

TEST_F(TextStreamTest, ReopeningClosesFirst) {
  OpenRead(t_);
  OpenWrite(t_);
  // The second open finds the record open for input and runs its close operation before opening it
  // for output.
  EXPECT_EQ(s_.closes, 1);
  EXPECT_EQ(t_.Mode, fmOutput);
  EXPECT_EQ(TakeStatus(), 0);
}

}  // namespace
}  // namespace v6tunnel
