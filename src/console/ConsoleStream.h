// The console's text-stream driver, std::streambufs over text streams, and the unit's start-up
// that binds the program's standard input and output (std::cin, std::cout) to the console.
#pragma once

#include <cstdint>
#include <streambuf>

#include "net/text_stream.h"

namespace v6tunnel {

class TConsole;
class TConsoleHost;

constexpr std::int32_t kConsoleHandle = 0xFFFF;

// Binds `t` to the console (default: Console()): handle FFFF, mode closed, its own 128-byte
// buffer, empty name. Opening it for reading or writing installs the operations below.
void BindConsoleStream(TextRec& t);
void BindConsoleStream(TextRec& t, TConsole& console);

// Driver operations; each returns 0 (the console has no error of its own).
// Open: input gets ConsoleStreamRead; anything else becomes output with ConsoleStreamWrite
// as transfer and flush.
std::int32_t ConsoleStreamOpen(TextRec& t);
// Writes the buffered bytes to the console, then (PumpAfterWrite) polls its messages.
std::int32_t ConsoleStreamWrite(TextRec& t);
// Refills the buffer with one line of console input (ConsoleReadLine): blocks until Enter.
std::int32_t ConsoleStreamRead(TextRec& t);
std::int32_t ConsoleStreamClose(TextRec& t);

// Writes through an output text stream: bytes go through WriteText, and a chunk that holds a
// line feed ends with the stream's flush operation, so a written line leaves at once.
// sync() sends what is buffered (nothing happens when nothing is).
class TTextOutBuf : public std::streambuf {
 public:
  explicit TTextOutBuf(TextRec& t) : t_(t) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  TextRec& t_;
};

// Reads through an input text stream: a carriage return directly followed by a line feed
// reads as '\n'; the end-of-input mark (26) is the end of the input.
class TTextInBuf : public std::streambuf {
 public:
  explicit TTextInBuf(TextRec& t) : t_(t) {}

 protected:
  int_type underflow() override;

 private:
  TextRec& t_;
  char get_[kTextBufferSize];
};

// The program's standard input and output text streams.
TextRec& StdInput();
TextRec& StdOutput();

// The unit's start-up, once: `host` (null: headless) becomes Console()'s window host;
// StdInput and StdOutput are bound to Console() and opened for reading and writing; std::cin
// and std::cout read and write through them; ConsoleTitle := the program's file name (at most
// 79 characters). Opens no window. At program end the console's inactive wait runs when its
// window is open, then std::cin and std::cout get their own buffers back (output still
// pending goes there).
void StartWinCrt(TConsoleHost* host);

}  // namespace v6tunnel
