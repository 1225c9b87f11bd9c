// Text streams: a buffered byte stream with a 128-byte buffer, driven by four driver
// operations (open, transfer, flush, close). Lines are read up to a carriage return and written
// with carriage return and line feed. Failures never throw: each failing operation overwrites
// the calling thread's pending status, which TakeStatus returns and resets to 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/short_string.h"

namespace v6tunnel {

// Stream modes.
enum : std::uint32_t {
  fmClosed = 0xD7B0,
  fmInput = 0xD7B1,
  fmOutput = 0xD7B2,
  fmInOut = 0xD7B3,
};

// Stream status codes; any other non-zero code is the socket library's error number.
enum : std::int32_t {
  kStatusNotAssigned = 102,  // mode is none of the four
  kStatusNotOpen = 103,      // stream closed
  kStatusNotInput = 104,     // not open for input (any wrong-direction driver call)
  kStatusNotOutput = 105,    // not open for output
};

constexpr std::uint8_t kEndOfInputMark = 26;
constexpr std::size_t kTextBufferSize = 128;

struct TextRec;
// A driver operation: 0 for success, otherwise a status code.
using TextDriverOp = std::int32_t (*)(TextRec& t);

// One stream. A driver binds it (mode fmClosed, BufPtr = Buffer, BufSize = 128, OpenFunc and
// CloseFunc set); opening sets the mode and calls OpenFunc, which installs InOutFunc (input:
// refill Buffer[0..BufEnd), BufPos = 0; output: send Buffer[0..BufPos), BufPos = 0) and
// FlushFunc (may stay null: called after each written line).
struct TextRec {
  std::int32_t Handle = 0;
  std::uint32_t Mode = 0;  // unbound
  std::uint32_t BufSize = 0;
  std::uint32_t BufPos = 0;  // input: next unread byte; output: bytes waiting
  std::uint32_t BufEnd = 0;  // input: valid bytes
  char* BufPtr = nullptr;
  TextDriverOp OpenFunc = nullptr;
  TextDriverOp InOutFunc = nullptr;
  TextDriverOp FlushFunc = nullptr;
  TextDriverOp CloseFunc = nullptr;
  std::uint8_t UserData[32] = {};
  char Name[260] = {};
  char Buffer[kTextBufferSize] = {};
  // A line read in progress began at tick LineStart (util/clock.h) and has not reached its line
  // end yet; drivers bound their waits by it (a socket: LineStart + its receive time-out).
  std::uint32_t LineStart = 0;
  bool LineOpen = false;
};

// Pending status of the calling thread: returns it and resets it to 0.
std::int32_t TakeStatus() noexcept;
// Overwrites the pending status with a non-zero code (for drivers and stream operations).
void SetStatus(std::int32_t code) noexcept;

// Open for reading / writing / appending (appending opens in-out; drivers may turn it into
// output). An open stream is closed first; an unbound one gives 102.
void OpenRead(TextRec& t) noexcept;
void OpenWrite(TextRec& t) noexcept;
void OpenAppend(TextRec& t) noexcept;

// Reads up to `max` bytes (at most 255) of the current line: stops before a carriage return or
// the end-of-input mark; a line feed is an ordinary byte. Not in input mode: 104, empty text.
// The first ReadText or SkipLine of a line starts its line read (LineOpen); SkipLine ends it.
void ReadText(TextRec& t, ShortString& s, std::size_t max = ShortString::kMax) noexcept;
// Skips past the next carriage return, and the line feed directly after it.
void SkipLine(TextRec& t) noexcept;
// ReadText then SkipLine.
void ReadLine(TextRec& t, ShortString& s, std::size_t max = ShortString::kMax) noexcept;
// True at the end of input (peer closed or a failed receive, whose code is then pending).
bool TextEof(TextRec& t) noexcept;

// Buffers the bytes, sending the buffer each time it fills; not in output mode: 105.
void WriteText(TextRec& t, std::string_view text) noexcept;
// Writes carriage return and line feed, then calls the flush operation.
void WriteLineEnd(TextRec& t) noexcept;
// WriteText then WriteLineEnd.
void WriteLine(TextRec& t, std::string_view text) noexcept;

// Output: sends what is buffered; input: nothing; otherwise 103.
void FlushText(TextRec& t) noexcept;
// Input: the close operation. Output: sends the rest, then (only if that worked) the close
// operation. Otherwise 103.
void CloseText(TextRec& t) noexcept;

}  // namespace v6tunnel
