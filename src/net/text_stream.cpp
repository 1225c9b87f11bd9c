/*
 * Implements buffered text streams over the driver operations stored in the record. Reading goes
 * through PeekByte, which refills an empty buffer; writing fills the buffer and calls the transfer
 * operation when it is full. The driver must reset BufPos on each transfer. Errors go to a
 * per-thread pending status that successful calls leave alone, so a caller can check once after
 * several operations.
 */
#include "net/text_stream.h"

#include <cstring>

#include "util/clock.h"

namespace v6tunnel {
namespace {

thread_local std::int32_t pendingStatus = 0;

constexpr char kMark = static_cast<char>(kEndOfInputMark);

bool IsOpen(const TextRec& t) noexcept {
  return t.Mode == fmInput || t.Mode == fmOutput || t.Mode == fmInOut;
}

// A missing operation counts as success.
std::int32_t Call(TextDriverOp op, TextRec& t) noexcept { return op ? op(t) : 0; }

// The next byte without taking it; refills an empty buffer. A failed refill leaves its code
// pending and yields the mark without storing it; an empty refill stores the mark at the end.
char PeekByte(TextRec& t) noexcept {
  if (t.Mode != fmInput) {
    SetStatus(kStatusNotInput);
    return kMark;
  }
  if (t.BufPos < t.BufEnd) return t.BufPtr[t.BufPos];
  std::int32_t rc = Call(t.InOutFunc, t);
  if (rc != 0) {
    SetStatus(rc);
    return kMark;
  }
  if (t.BufPos < t.BufEnd) return t.BufPtr[t.BufPos];
  // The stored mark makes the end permanent: later peeks find it without calling the driver. After
  // a failed refill nothing is stored, so the next peek tries again.
  if (t.BufEnd < t.BufSize) t.BufPtr[t.BufEnd++] = kMark;
  return kMark;
}

// The next byte, taken unless it is the mark.
char ReadByte(TextRec& t) noexcept {
  char c = PeekByte(t);
  if (c != kMark) ++t.BufPos;
  return c;
}

void BeginLine(TextRec& t) noexcept {
  // Keeps the first tick when a line is read in several pieces, so its time limit covers the whole
  // line.
  if (t.LineOpen) return;
  t.LineOpen = true;
  t.LineStart = TickNow();
}

void Open(TextRec& t, std::uint32_t mode) noexcept {
  if (IsOpen(t)) {
    CloseText(t);
  } else if (t.Mode != fmClosed) {
    SetStatus(kStatusNotAssigned);
    return;
  }
  // Set before OpenFunc runs, because a driver such as the socket's chooses its operations by
  // mode.
  t.Mode = mode;
  t.BufPos = 0;
  t.BufEnd = 0;
  t.LineOpen = false;
  std::int32_t rc = Call(t.OpenFunc, t);
  if (rc != 0) SetStatus(rc);
}

}  // namespace

std::int32_t TakeStatus() noexcept {
  std::int32_t s = pendingStatus;
  pendingStatus = 0;
  return s;
}

void SetStatus(std::int32_t code) noexcept { pendingStatus = code; }

void OpenRead(TextRec& t) noexcept { Open(t, fmInput); }
void OpenWrite(TextRec& t) noexcept { Open(t, fmOutput); }
void OpenAppend(TextRec& t) noexcept { Open(t, fmInOut); }

void ReadText(TextRec& t, ShortString& s, std::size_t max) noexcept {
  s.clear();
  if (t.Mode != fmInput) {
    SetStatus(kStatusNotInput);
    return;
  }
  BeginLine(t);
  if (max > ShortString::kMax) max = ShortString::kMax;
  char line[ShortString::kMax];
  std::size_t n = 0;
  while (n < max) {
    if (t.BufPos >= t.BufEnd) {
      char c = PeekByte(t);
      if (c == '\r' || c == kMark) break;
    }
    // Copy straight from the buffer up to the next stop byte.
    const char* from = t.BufPtr + t.BufPos;
    // Taken after PeekByte, since a refill moves BufPos and BufEnd.
    std::size_t avail = t.BufEnd - t.BufPos;
    if (avail > max - n) avail = max - n;
    std::size_t k = 0;
    while (k < avail && from[k] != '\r' && from[k] != kMark) ++k;
    std::memcpy(line + n, from, k);
    n += k;
    t.BufPos += static_cast<std::uint32_t>(k);
    // A stop byte was found and is left for SkipLine: with "abc" and a carriage return buffered, k
    // is 3 and BufPos rests on the return.
    if (k < avail) break;
  }
  s.Assign(std::string_view(line, n));
}

void SkipLine(TextRec& t) noexcept {
  BeginLine(t);
  for (;;) {
    char c = ReadByte(t);
    if (c == kMark) {
      t.LineOpen = false;
      return;
    }
    if (c == '\r') break;
  }
  // May refill if the carriage return was the last buffered byte. LineOpen is still set, so that
  // wait counts towards the line's time limit.
  if (PeekByte(t) == '\n') ++t.BufPos;
  t.LineOpen = false;
}

void ReadLine(TextRec& t, ShortString& s, std::size_t max) noexcept {
  ReadText(t, s, max);
  // Drops what did not fit: with max 4, "abcdef" yields "abcd" and "ef" is skipped with the line
  // end.
  SkipLine(t);
}

bool TextEof(TextRec& t) noexcept {
  if (t.Mode != fmInput) {
    SetStatus(kStatusNotInput);
    return true;
  }
  // Can block, as an empty buffer has to be refilled to know.
  return PeekByte(t) == kMark;
}

void WriteText(TextRec& t, std::string_view text) noexcept {
  if (t.Mode != fmOutput) {
    SetStatus(kStatusNotOutput);
    return;
  }
  while (!text.empty()) {
    std::size_t room = t.BufSize > t.BufPos ? t.BufSize - t.BufPos : 0;
    // With 120 of 128 bytes used, a 20-byte text goes in as 8 bytes, a transfer, then 12.
    std::size_t n = text.size() < room ? text.size() : room;
    std::memcpy(t.BufPtr + t.BufPos, text.data(), n);
    t.BufPos += static_cast<std::uint32_t>(n);
    text.remove_prefix(n);
    if (t.BufPos >= t.BufSize) {
      std::int32_t rc = Call(t.InOutFunc, t);
      if (rc != 0) {
        SetStatus(rc);
        return;
      }
      if (t.BufPos >= t.BufSize) return;  // a driver that keeps a full buffer takes no more
    }
  }
}

void WriteLineEnd(TextRec& t) noexcept {
  if (t.Mode != fmOutput) {
    SetStatus(kStatusNotOutput);
    return;
  }
  WriteText(t, "\r\n");
  std::int32_t rc = Call(t.FlushFunc, t);
  if (rc != 0) SetStatus(rc);
}

void WriteLine(TextRec& t, std::string_view text) noexcept {
  WriteText(t, text);
  WriteLineEnd(t);
}

void FlushText(TextRec& t) noexcept {
  if (t.Mode == fmInput) return;
  if (t.Mode != fmOutput) {
    SetStatus(kStatusNotOpen);
    return;
  }
  // Calls the transfer operation rather than FlushFunc, so the bytes go out even without automatic
  // flush.
  std::int32_t rc = Call(t.InOutFunc, t);
  if (rc != 0) SetStatus(rc);
}

void CloseText(TextRec& t) noexcept {
  std::int32_t rc;
  if (t.Mode == fmInput) {
    rc = Call(t.CloseFunc, t);
  } else if (t.Mode == fmOutput || t.Mode == fmInOut) {
    rc = Call(t.InOutFunc, t);
    // After a failed send the close operation is skipped and the send's code is reported.
    if (rc == 0) rc = Call(t.CloseFunc, t);
  } else {
    rc = kStatusNotOpen;
  }
  if (rc != 0) SetStatus(rc);
}

}  // namespace v6tunnel
