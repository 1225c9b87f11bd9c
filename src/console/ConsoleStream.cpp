/*
 * Connects text records and the standard C++ streams to a console. Binding leaves a record closed
 * with just its open function set; opening it picks the read or write functions by mode, and these
 * find their console through a pointer kept in the record. StartWinCrt binds and opens the two
 * standard records, then puts stream buffers over them behind std::cin and std::cout, so the text
 * of both passes through a record's buffer. An exit handler undoes the exchange.
 */
#include "console/ConsoleStream.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "console/WinCrt.h"
#include "platform/files.h"

namespace v6tunnel {
namespace {

// The console of a bound stream, kept in the stream's user data.
TConsole& ConsoleOf(const TextRec& t) {
  TConsole* console;
  // UserData is raw storage, so the pointer is copied out bytewise, which needs no alignment. A
  // null pointer selects the default console.
  std::memcpy(&console, t.UserData, sizeof console);
  return console ? *console : Console();
}

std::streambuf* originalIn = nullptr;
std::streambuf* originalOut = nullptr;

// At exit: std::cin and std::cout get their own buffers back, with any pending console output.
void ReleaseStandardStreams() {
  // The original buffers go back first; otherwise the write below would land in the record again
  // instead of the real output.
  std::cin.rdbuf(originalIn);
  std::cout.rdbuf(originalOut);
  TextRec& out = StdOutput();
  if (out.Mode == fmOutput && out.BufPos > 0) {
    std::cout.write(out.BufPtr, out.BufPos);
    out.BufPos = 0;
  }
}

}  // namespace

void BindConsoleStream(TextRec& t) { BindConsoleStream(t, Console()); }

void BindConsoleStream(TextRec& t, TConsole& console) {
  t.Handle = kConsoleHandle;
  t.Mode = fmClosed;
  t.BufSize = kTextBufferSize;
  t.BufPos = t.BufEnd = 0;
  t.BufPtr = t.Buffer;
  t.OpenFunc = ConsoleStreamOpen;
  t.InOutFunc = t.FlushFunc = t.CloseFunc = nullptr;
  TConsole* c = &console;
  std::memcpy(t.UserData, &c, sizeof c);
  t.Name[0] = 0;
}

std::int32_t ConsoleStreamOpen(TextRec& t) {
  if (t.Mode == fmInput) {
    t.InOutFunc = ConsoleStreamRead;
    t.FlushFunc = nullptr;
  } else {
    // Every mode but fmInput ends as fmOutput, the one mode in which TTextOutBuf accepts text.
    t.Mode = fmOutput;
    t.InOutFunc = t.FlushFunc = ConsoleStreamWrite;
    t.BufPos = t.BufEnd = 0;
    ConsoleOf(t).SetBoundOutput(&t);
  }
  t.CloseFunc = ConsoleStreamClose;
  return 0;
}

std::int32_t ConsoleStreamWrite(TextRec& t) {
  TConsole& console = ConsoleOf(t);
  if (t.BufPos > 0) {
    const std::uint32_t n = t.BufPos < t.BufSize ? t.BufPos : t.BufSize;
    // Emptied before the console is called, so a flush that comes back here during the write does
    // not send the same text twice.
    t.BufPos = 0;
    console.ConsoleWrite(std::string_view(t.BufPtr, n));
  }
  // An empty flush of a console that never opened (closing an unused stream) opens nothing.
  if (console.PumpAfterWrite && console.WindowCreated()) console.PollConsole();
  return 0;
}

std::int32_t ConsoleStreamRead(TextRec& t) {
  // The console takes a 16-bit capacity. Without the limit a buffer of 70000 bytes would be
  // announced as 4464.
  const auto capacity = static_cast<std::uint16_t>(t.BufSize < 0xFFFF ? t.BufSize : 0xFFFF);
  t.BufEnd = ConsoleOf(t).ConsoleReadLine(t.BufPtr, capacity);
  t.BufPos = 0;
  return 0;
}

std::int32_t ConsoleStreamClose(TextRec& t) {
  if (t.Mode != fmInput) ConsoleOf(t).SetBoundOutput(nullptr);
  return 0;
}

TTextOutBuf::int_type TTextOutBuf::overflow(int_type ch) {
  // Called with end-of-file there is no character to store, and the result must differ from
  // end-of-file to report success.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize TTextOutBuf::xsputn(const char* s, std::streamsize n) {
  if (t_.Mode != fmOutput) {
    SetStatus(kStatusNotOutput);
    return 0;
  }
  const auto size = static_cast<std::size_t>(n);
  WriteText(t_, std::string_view(s, size));
  // One line end anywhere flushes the whole record, so "ab\ncd" shows "cd" too. A failed flush is
  // kept in the status, while the stream still sees all n bytes as accepted.
  if (t_.FlushFunc && std::memchr(s, '\n', size)) {
    const std::int32_t rc = t_.FlushFunc(t_);
    if (rc != 0) SetStatus(rc);
  }
  return n;
}

int TTextOutBuf::sync() {
  if (t_.Mode == fmOutput && t_.BufPos > 0) FlushText(t_);
  return 0;
}

TTextInBuf::int_type TTextInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    if (TextEof(t_)) return traits_type::eof();  // refills an empty buffer
    std::size_t n = 0;
    while (t_.BufPos < t_.BufEnd && n < sizeof get_) {
      const char c = t_.BufPtr[t_.BufPos];
      // The mark is left unread, since BufPos moves only after this test, so the next call meets
      // it again.
      if (c == static_cast<char>(kEndOfInputMark)) break;
      ++t_.BufPos;
      // Drops a carriage return when a line feed follows it in the buffer: "ab\r\n" is delivered
      // as "ab\n".
      if (c == '\r' && t_.BufPos < t_.BufEnd && t_.BufPtr[t_.BufPos] == '\n') continue;
      get_[n++] = c;
    }
    if (n > 0) {
      setg(get_, get_, get_ + n);
      return traits_type::to_int_type(get_[0]);
    }
  }
}

TextRec& StdInput() {
  static TextRec* t = new TextRec;  // lives until the process ends
  return *t;
}

TextRec& StdOutput() {
  static TextRec* t = new TextRec;
  return *t;
}

void StartWinCrt(TConsoleHost* host) {
  static bool started = false;
  // Later calls return here, so their host is ignored.
  if (started) return;
  started = true;
  TConsole& console = Console();
  console.SetHost(host);
  BindConsoleStream(StdInput(), console);
  OpenRead(StdInput());
  BindConsoleStream(StdOutput(), console);
  OpenWrite(StdOutput());
  // Never deleted, because std::cin and std::cout hold plain pointers to these buffers until the
  // exit handler runs.
  static auto* in = new TTextInBuf(StdInput());
  static auto* out = new TTextOutBuf(StdOutput());
  // Sends text written so far to the original output before the exchange.
  std::cout.flush();
  originalIn = std::cin.rdbuf(in);
  originalOut = std::cout.rdbuf(out);
  // Registered after both originals are stored, so the handler cannot put back a null buffer.
  std::atexit(ReleaseStandardStreams);
  console.ConsoleTitle.Assign(platform::ModuleFileName(), 79);
}

}  // namespace v6tunnel
