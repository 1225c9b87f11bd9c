// The console's text-stream driver and the standard streams bound through it.
#include <gtest/gtest.h>

#include <iostream>
#include <istream>
#include <ostream>
#include <string>

#include "console/ConsoleStream.h"
#include "console/WinCrt.h"
#include "console_fixture.h"

namespace v6tunnel {
namespace {

// Drives a console through text records and through the iostream buffers laid over them, with a
// recording host supplying typed keys and counting window creations and polls. The fixture binds a
// record before opening it, because binding installs the open function and leaves the record
// closed. Its input and output records share one console, so echoed typing and written text land
// in the same rows. Written text waits in the record's buffer until a line end, a full buffer or a
// flush hands it to the console, and that first delivery creates the window.
struct StreamFixture : ::testing::Test {
  RecordingHost host;
  TConsole console{&host};
  TextRec in, out;
  StreamFixture() {
    BindConsoleStream(in, console);
    OpenRead(in);
    BindConsoleStream(out, console);
    OpenWrite(out);
  }
  ~StreamFixture() override { TakeStatus(); }
};

TEST(ConsoleStreamBind, FieldsAndOperations) {
  TConsole console;
  TextRec t;
  // Non-zero bytes go in first, so the later check of Name[0] proves that binding itself clears
  // the name.
  std::memset(t.Name, 'x', sizeof t.Name);
  BindConsoleStream(t, console);
  EXPECT_EQ(t.Handle, 0xFFFF);
  EXPECT_EQ(t.Mode, fmClosed);
  EXPECT_EQ(t.BufSize, 128u);
  EXPECT_EQ(t.BufPtr, t.Buffer);
  EXPECT_EQ(t.OpenFunc, &ConsoleStreamOpen);
  EXPECT_EQ(t.Name[0], 0);

  OpenRead(t);
  EXPECT_EQ(t.Mode, fmInput);
  EXPECT_EQ(t.InOutFunc, &ConsoleStreamRead);
  EXPECT_EQ(t.FlushFunc, nullptr);
  EXPECT_EQ(t.CloseFunc, &ConsoleStreamClose);

  // Binding again closes the record before the second open. Appending ends up with the same mode
  // and functions as writing.
  for (auto open : {OpenWrite, OpenAppend}) {
    BindConsoleStream(t, console);
    open(t);
    EXPECT_EQ(t.Mode, fmOutput);
    EXPECT_EQ(t.InOutFunc, &ConsoleStreamWrite);
    EXPECT_EQ(t.FlushFunc, &ConsoleStreamWrite);
    EXPECT_EQ(t.CloseFunc, &ConsoleStreamClose);
  }
  EXPECT_FALSE(console.WindowCreated());  // binding and opening show no window
  EXPECT_EQ(TakeStatus(), 0);
}

TEST_F(StreamFixture, WrittenLineAppearsAtOnceAndPumps) {
  WriteText(out, "hello");
  EXPECT_EQ(host.creates, 0);  // still in the stream's buffer
  WriteLineEnd(out);
  EXPECT_EQ(console.RowText(0), "hello");
  EXPECT_EQ(console.CursorRow, 1);
  // The text and its line end leave in one delivery, hence one poll rather than two.
  EXPECT_EQ(host.polls, 1);
  EXPECT_EQ(TakeStatus(), 0);
}

TEST_F(StreamFixture, NoPumpWhenSwitchedOff) {
  console.PumpAfterWrite = false;
  WriteLine(out, "quiet");
  EXPECT_EQ(console.RowText(0), "quiet");
  EXPECT_EQ(host.polls, 0);
}

TEST_F(StreamFixture, LongTextGoesOutInBufferLoads) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  WriteText(out, text);
  EXPECT_EQ(host.polls, 2);  // two full buffers of 128
  // The last 300 - 2 * 128 = 44 characters are still waiting and need this flush.
  FlushText(out);
  // At 80 columns the 300 letters wrap into rows of 80, 80, 80 and 60, so joining four rows
  // restores the text.
  std::string shown =
      console.RowText(0) + console.RowText(1) + console.RowText(2) + console.RowText(3);
  EXPECT_EQ(shown, text);
}

TEST_F(StreamFixture, ReadLineThroughTheStream) {
  // Both lines are typed ahead; the first read must stop at its carriage return and leave the
  // second line for the next read.
  host.typed = "first\rsecond\r";
  ShortString s;
  ReadLine(in, s);
  EXPECT_EQ(s, "first");
  ReadLine(in, s);
  EXPECT_EQ(s, "second");
  EXPECT_EQ(console.RowText(0), "first");
  EXPECT_EQ(console.RowText(1), "second");
  EXPECT_EQ(TakeStatus(), 0);
}

TEST_F(StreamFixture, CtrlZEndsTheInput) {
  console.CtrlZEndsInput = true;
  host.typed = "abc\x1a";
  ShortString s;
  ReadText(in, s);
  // The text before Ctrl-Z is still delivered, without the Ctrl-Z itself, and end of file is
  // reported after it.
  EXPECT_EQ(s, "abc");
  EXPECT_TRUE(TextEof(in));
}

TEST_F(StreamFixture, CloseIsQuiet) {
  CloseText(in);
  CloseText(out);
  EXPECT_EQ(TakeStatus(), 0);
  EXPECT_EQ(host.creates, 0);
}

TEST_F(StreamFixture, OstreamThroughTheDriver) {
  TTextOutBuf buf(out);
  std::ostream os(&buf);
  os << "n=" << 42 << '\n';
  EXPECT_EQ(console.RowText(0), "n=42");  // a line leaves at once
  os << "partial";
  EXPECT_EQ(console.RowText(1), "");
  os.flush();
  EXPECT_EQ(console.RowText(1), "partial");
  const int polls = host.polls;
  os.flush();  // nothing pending: nothing happens
  EXPECT_EQ(host.polls, polls);
  EXPECT_TRUE(os.good());
}

TEST_F(StreamFixture, IstreamThroughTheDriver) {
  TTextInBuf buf(in);
  std::istream is(&buf);
  host.typed = "12 ab\rsecond line\r";
  int n = 0;
  std::string word, line;
  is >> n >> word;
  EXPECT_EQ(n, 12);
  EXPECT_EQ(word, "ab");
  std::getline(is, line);
  EXPECT_EQ(line, "");  // the rest of the first line, without a carriage return
  std::getline(is, line);
  EXPECT_EQ(line, "second line");
  console.CtrlZEndsInput = true;
  host.typed = "last\x1a";
  // No line end follows "last", so getline returns the text and sets eof in the same call.
  std::getline(is, line);
  EXPECT_EQ(line, "last");
  EXPECT_TRUE(is.eof());
}

TEST(ConsoleStreamUnbound, StreambufsReportMisuse) {
  TextRec t;  // never bound
  TTextOutBuf out(t);
  std::ostream os(&out);
  os << "x";
  EXPECT_TRUE(os.bad());
  TTextInBuf in(t);
  std::istream is(&in);
  std::string s;
  is >> s;
  // An input buffer that cannot read reports end of file, so misuse shows as eof here and as bad
  // on the output side.
  EXPECT_TRUE(is.eof());
  TakeStatus();
}

// The program's own standard streams: binding opens no window; the first line printed does.
TEST(ConsoleStandardStreams, CinAndCoutGoThroughTheConsole) {
  RecordingHost host;
  StartWinCrt(&host);
  TConsole& console = Console();
  console.SetHost(&host);
  EXPECT_EQ(StdOutput().Handle, 0xFFFF);
  EXPECT_EQ(StdInput().Mode, fmInput);
  EXPECT_EQ(StdOutput().Mode, fmOutput);
  EXPECT_LE(console.ConsoleTitle.size(), 79u);
  EXPECT_FALSE(console.ConsoleTitle.empty());
  std::cout.flush();
  EXPECT_EQ(host.creates, 0);

  std::cout << "Name? " << std::flush;
  EXPECT_EQ(host.creates, 1);
  host.typed = "ada\r";
  std::string name;
  // The typed name is echoed after the prompt on row 0, and Enter moves the cursor to row 1 for
  // the greeting.
  std::cin >> name;
  EXPECT_EQ(name, "ada");
  std::cout << "Hello, " << name << '\n';
  EXPECT_EQ(console.RowText(0), "Name? ada");
  EXPECT_EQ(console.RowText(1), "Hello, ada");

  // The console outlives this test but the host is a local, so the host has to be detached before
  // it is destroyed.
  console.Reset();  // leave the program's console closed and headless
  console.SetHost(nullptr);
  std::cin.clear();
}

}  // namespace
}  // namespace v6tunnel
