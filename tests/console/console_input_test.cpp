// The key queue, key and line input, the break keys and the end of the program.
#include <gtest/gtest.h>

#include <string>

#include "console/WinCrt.h"
#include "console_fixture.h"

namespace v6tunnel {
namespace {

// Returns the bytes of one input line, its line end included. The count gives the length, as the
// bytes may hold anything; capacity must not exceed the 300 bytes of the local buffer.
std::string ReadLine(TConsole& console, std::uint16_t capacity = 128) {
  char buffer[300];
  std::uint16_t n = console.ConsoleReadLine(buffer, capacity);
  return std::string(buffer, n);
}

// The line and the screen are listed apart because they differ: the line carries the CR LF or
// Ctrl+Z that ended it, while on the screen the line end shows up as a cursor move.
struct LineCase {
  const char* name;
  bool ctrlZEnds;
  std::string keys;
  std::string line;    // bytes returned
  std::string screen;  // row 0 afterwards
  int column, row;     // cursor afterwards
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase. Failures then show the case name instead of raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ConsoleLineInput : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConsoleLineInput, StoresAndEchoes) {
  const LineCase& c = GetParam();
  RecordingHost host;
  TConsole console(&host);
  console.CtrlZEndsInput = c.ctrlZEnds;
  // The keys wait in the host until the console polls for events, which happens inside ReadLine.
  host.typed = c.keys;
  EXPECT_EQ(ReadLine(console), c.line);
  EXPECT_EQ(console.RowText(0), c.screen);
  EXPECT_EQ(console.CursorColumn, c.column);
  EXPECT_EQ(console.CursorRow, c.row);
}

// In EditedLine the backspace removes c and d takes its place, so "abd" is both stored and shown.
// Ctrl+Z, where enabled, ends the line as its last byte without echo or line end, which leaves the
// cursor at column 1 of row 0. CtrlZIgnored splits its literal because "\x1ab" would be read as a
// single hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleLineInput,
    ::testing::Values(LineCase{"EditedLine", false, "abc\bd\r", "abd\r\n", "abd", 0, 1},
                      LineCase{"BackspaceOnEmptyLine", false, "\b\bx\r", "x\r\n", "x", 0, 1},
                      LineCase{"EnterAlone", false, "\r", "\r\n", "", 0, 1},
                      LineCase{"CtrlZIgnored", false,
                               "a\x1a"
                               "b\r",
                               "ab\r\n", "ab", 0, 1},
                      LineCase{"CtrlZEndsLine", true, "a\x1a", "a\x1a", "a", 1, 0},
                      LineCase{"OtherControlsIgnored", false, "a\t\x01\x1b\nb\r", "ab\r\n", "ab", 0,
                               1},
                      LineCase{"HighBytesStored", false, "\xE9\r", "\xE9\r\n", "\xE9", 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleLineInputCapacity, KeepsRoomForTheLineEnd) {
  RecordingHost host;
  TConsole console(&host);
  // The 132 keys come in portions of 32, because the key queue holds 64 and would drop the rest if
  // all came at once.
  host.TypeLater(std::string(130, 'x') + "\b\r");
  // 126 characters fit a 128-byte buffer; the rest is dropped without echo; backspace
  // then removes the last stored one.
  EXPECT_EQ(ReadLine(console, 128), std::string(125, 'x') + "\r\n");
  // The 125 remaining characters wrap at column 80, giving rows of 80 and 45, and the line end
  // moves on to row 2.
  EXPECT_EQ(console.RowText(0), std::string(80, 'x'));
  EXPECT_EQ(console.RowText(1), std::string(45, 'x'));
  EXPECT_EQ(console.CursorRow, 2);
}

TEST(ConsoleLineInputCapacity, FullLineOf126) {
  RecordingHost host;
  TConsole console(&host);
  // 126 characters and CR LF fill the 128 bytes exactly; the 127th y is dropped.
  host.TypeLater(std::string(127, 'y') + "\r");
  EXPECT_EQ(ReadLine(console, 128), std::string(126, 'y') + "\r\n");
}

TEST(ConsoleLineInputCapacity, TinyBuffersAreNeverOverrun) {
  struct Case {
    std::uint16_t capacity;
    // The line end takes precedence over text: one byte holds just CR, two hold CR LF, and three
    // leave room for one character.
    std::string want;
  } cases[] = {{0, ""}, {1, "\r"}, {2, "\r\n"}, {3, "a\r\n"}};
  for (const Case& c : cases) {
    RecordingHost host;
    TConsole console(&host);
    host.typed = "ab\r";
    char buffer[8];
    // The fill shows whether the byte right after the capacity was written. With 8 bytes and
    // capacities up to 3, that check stays inside the buffer.
    std::memset(buffer, '#', sizeof buffer);
    std::uint16_t n = console.ConsoleReadLine(buffer, c.capacity);
    EXPECT_EQ(std::string(buffer, n), c.want) << c.capacity;
    EXPECT_EQ(buffer[c.capacity], '#') << c.capacity;
  }
}

TEST(ConsoleKeys, SixtyFifthKeyIsDropped) {
  RecordingHost host;
  TConsole console(&host);
  // Codes 32 to 96 are all printable, so none of them acts as a break key; the last one, 96, finds
  // the queue full.
  for (int i = 0; i < 65; ++i) console.QueueKey(static_cast<char>(' ' + i));
  EXPECT_EQ(console.QueuedKeys(), 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(console.ConsoleReadKey(), static_cast<char>(' ' + i));
  EXPECT_EQ(console.QueuedKeys(), 0);
}

TEST(ConsoleKeys, KeysTypedWhileBusyArriveInOrderAtThePoll) {
  RecordingHost host;
  TConsole console(&host);
  host.typed = "xyz";
  // Typed keys reach the queue at a poll, not before.
  EXPECT_EQ(console.QueuedKeys(), 0);
  EXPECT_TRUE(console.PollConsole());
  EXPECT_EQ(console.QueuedKeys(), 3);
  EXPECT_EQ(console.ConsoleReadKey(), 'x');
  EXPECT_EQ(console.ConsoleReadKey(), 'y');
  EXPECT_EQ(console.ConsoleReadKey(), 'z');
}

TEST(ConsoleKeys, ReadWaitsWithTheCaret) {
  RecordingHost host;
  TConsole console(&host);
  console.OpenConsole();
  // The caret needs a window with focus, so both are arranged before the read.
  console.OnSetFocus();
  console.ConsoleWrite("> ");
  bool caretWhileWaiting = false;
  host.later.push_back([&] {});  // a message that brings no key
  host.later.push_back([&] {
    caretWhileWaiting = host.caretShown && console.WaitingForKey();
    host.typed = "k";
  });
  EXPECT_EQ(console.ConsoleReadKey(), 'k');
  EXPECT_TRUE(caretWhileWaiting);
  // After "> " the cursor is in column 2. With cells 8 wide and an ascent of 12, the caret spans x
  // from 16 to 24 and y from 12 to 14, just below the baseline.
  EXPECT_EQ(host.caret, (TPixelRect{16, 12, 24, 14}));
  EXPECT_FALSE(host.caretShown);
  EXPECT_FALSE(console.WaitingForKey());
  // The event without a key sends the read back to waiting; the second brings the key and ends it.
  EXPECT_EQ(host.waits, 2);
}

TEST(ConsoleKeys, CaretFollowsFocusWhileWaiting) {
  RecordingHost host;
  TConsole console(&host);
  console.OpenConsole();
  std::vector<bool> shown;
  // This event runs while ConsoleReadKey waits, so each focus change takes effect in the middle of
  // the read.
  host.later.push_back([&] {
    shown.push_back(host.caretShown);  // no focus: no caret
    console.OnSetFocus();
    shown.push_back(host.caretShown);
    console.OnSize(320, 320);  // hidden and shown again around the new size
    shown.push_back(host.caretShown);
    console.OnKillFocus();
    shown.push_back(host.caretShown);
    host.typed = "q";
  });
  EXPECT_EQ(console.ConsoleReadKey(), 'q');
  EXPECT_EQ(shown, (std::vector<bool>{false, true, true, false}));
}

TEST(ConsoleEnd, CtrlCEndsWithInactiveWait) {
  RecordingHost host;
  TConsole console(&host);
  console.ConsoleTitle = "/opt/v6tunnel/bin/server";
  console.ConsoleWrite("working\r\n");
  std::string titleDuringWait;
  bool breakKeysDuringWait = true, closeDuringWait = false;
  // Runs during the inactive wait that follows Ctrl+C, when the window stays open for the user to
  // read.
  host.later.push_back([&] {
    titleDuringWait = host.title;
    breakKeysDuringWait = console.BreakKeysEnd;
    closeDuringWait = host.closeEnabled;
    console.OnChar(3);  // after the end Ctrl+C is only queued
  });
  // Closing the window ends the inactive wait, and the program exit follows.
  host.later.push_back([&] { host.Close(); });
  // a and b are queued before Ctrl+C ends the program, so they still count below.
  host.typed = "ab\x03";
  try {
    ReadLine(console);
    FAIL() << "the program went on";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 255);
  }
  EXPECT_EQ(titleDuringWait, "(Inactive /opt/v6tunnel/bin/server)");
  EXPECT_FALSE(breakKeysDuringWait);
  EXPECT_TRUE(closeDuringWait);
  EXPECT_EQ(console.QueuedKeys(), 3);  // a, b and the late Ctrl+C
  EXPECT_FALSE(console.WindowCreated());
}

TEST(ConsoleEnd, CtrlCQueuedWhileBreakKeysOff) {
  RecordingHost host;
  TConsole console(&host);
  // With the break keys off, Ctrl+C is handed to the reader like an ordinary key.
  console.BreakKeysEnd = false;
  host.typed = "\x03";
  EXPECT_EQ(console.ConsoleReadKey(), '\x03');
}

TEST(ConsoleEnd, CtrlBreakEndsTheProgram) {
  for (bool breakKeys : {true, false}) {
    RecordingHost host;
    TConsole console(&host);
    console.BreakKeysEnd = breakKeys;
    console.OpenConsole();
    // Needed in the first run, where Ctrl+Break leads to the inactive wait; in the second run
    // OnKeyDown returns and the event stays unused.
    host.later.push_back([&] { host.Close(); });
    bool ended = false;
    try {
      console.OnKeyDown(vkCancel, true);
    } catch (const ProgramExit& e) {
      ended = e.code == 255;
    }
    EXPECT_EQ(ended, breakKeys);
  }
}

TEST(ConsoleEnd, ClosingTheWindowEndsAtTheNextPollWithoutWait) {
  RecordingHost host;
  TConsole console(&host);
  console.ConsoleWrite("x");
  host.Close();
  EXPECT_FALSE(console.WindowCreated());
  // The write had moved the cursor to column 1, so closing has put it back.
  EXPECT_EQ(console.CursorColumn, 0);
  try {
    console.PollConsole();
    FAIL() << "the program went on";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 255);
  }
  EXPECT_EQ(host.title, "");  // no inactive wait: the window is gone
  EXPECT_EQ(host.waits, 0);
}

TEST(ConsoleEnd, WriteAfterCloseEndsWithoutANewWindow) {
  RecordingHost host;
  TConsole console(&host);
  console.ConsoleWrite("x");
  host.Close();
  // The write itself raises the exit, and the count of windows stays at 1.
  EXPECT_THROW(console.ConsoleWrite("y"), ProgramExit);
  EXPECT_EQ(host.creates, 1);
}

TEST(ConsoleEnd, WaitWhileInactiveOnlyWithAWindow) {
  RecordingHost host;
  TConsole console(&host);
  // No window has been opened, so the call returns at once and leaves title and break keys as they
  // were.
  console.WaitWhileInactive();
  EXPECT_EQ(host.waits, 0);
  EXPECT_EQ(host.title, "");
  EXPECT_TRUE(console.BreakKeysEnd);
}

TEST(ConsoleEnd, KeepsTopLineAfterReset) {
  TConsole console;
  // The buffer has 50 rows: 49 line feeds reach the last one and the other 3 scroll, so the top
  // line becomes 3.
  console.ConsoleWrite(std::string(52, '\n'));
  EXPECT_EQ(console.TopLine(), 3);
  console.Reset();
  console.ConsoleWrite("new");
  // Reset leaves the top line at 3, and rows are still counted from it: the new text appears in
  // row 0.
  EXPECT_EQ(console.TopLine(), 3);
  EXPECT_EQ(console.RowText(0), "new");
  EXPECT_EQ(console.RowText(1), "");
}

TEST(ConsoleEndDeathTest, ExitCode255) {
  // The exit is real here, as no host turns it into an exception, so it has to happen in the child
  // process of a death test.
  EXPECT_EXIT(
      {
        TConsole console;
        console.EndConsoleProgram();
      },
      ::testing::ExitedWithCode(255), "");
}

TEST(ConsoleTitle, InactiveFormat) {
  struct Case {
    const char* format;
    // Just %s and %% have a meaning; other percent signs stay as they are. In "%%s" the first two
    // characters become one percent sign, so no name is put in.
    const char* want;
  } cases[] = {
      {"(Inactive %s)", "(Inactive prog)"},
      {"%s%s", "progprog"},
      {"%%s and 100%", "%s and 100%"},
      {"%d %n %s", "%d %n prog"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatInactiveTitle(c.format, "prog"), c.want) << c.format;
  // Two names of 200 bytes make 400, cut to 255.
  EXPECT_EQ(FormatInactiveTitle("%s%s", std::string(200, 'p')).size(), 255u);
}

}  // namespace
}  // namespace v6tunnel
