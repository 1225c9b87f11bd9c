// Reading peer bytes through a text stream: whatever arrives, in whatever pieces, a line read
// stays within its maximum, never holds a carriage return, and the reads end at end of input.
// deps: v6_net
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/text_stream.h"

using namespace v6tunnel;

namespace {

const std::uint8_t* input;
std::size_t inputLeft;
std::size_t pieceSize;

// Hands out the input in pieces of pieceSize bytes (at most the buffer size).
std::int32_t FuzzRead(TextRec& t) {
  t.BufPos = 0;
  std::size_t n = inputLeft < pieceSize ? inputLeft : pieceSize;
  if (n > t.BufSize) n = t.BufSize;
  std::memcpy(t.BufPtr, input, n);
  input += n;
  inputLeft -= n;
  t.BufEnd = static_cast<std::uint32_t>(n);
  return 0;
}

std::int32_t FuzzOpen(TextRec& t) {
  t.InOutFunc = FuzzRead;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  pieceSize = 1 + data[0] % kTextBufferSize;
  std::size_t max = data[1];
  input = data + 2;
  inputLeft = size - 2;

  TextRec t;
  t.Mode = fmClosed;
  t.BufSize = kTextBufferSize;
  t.BufPtr = t.Buffer;
  t.OpenFunc = FuzzOpen;
  OpenRead(t);
  ShortString line;
  // Each line consumes at least one byte or the end of input; bound the loop all the same.
  for (std::size_t i = 0; i <= size + 1 && !TextEof(t); ++i) {
    ReadText(t, line, max);
    if (line.size() > max || std::memchr(line.data(), '\r', line.size())) std::abort();
    SkipLine(t);
  }
  if (!TextEof(t)) std::abort();
  if (TakeStatus() != 0) std::abort();
  return 0;
}
