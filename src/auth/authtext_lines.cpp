/*
 * Splits a byte source into text lines and tests single lines for a realm header or a user name.
 * LineReader holds one block at a time: Fill loads it and Next cuts lines from it. Next returns an
 * empty view both for a blank line and at the end, so AtEnd is what tells them apart. The text
 * stops at the first Ctrl-Z; ReadTail returns that byte and the rest, but only once reading has
 * reached it.
 */
#include <cstring>

#include "auth/authtext.h"
#include "util/strstuff.h"

namespace v6tunnel::access_lines {
namespace {
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr char kCtrlZ = 26;
}  // namespace

ShortString PrepareLine(std::string_view line) {
  ShortString out(line.substr(0, std::min(line.find('#'), ShortString::kMax)));
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\t') out[i] = ' ';
  return out;
}

bool IsRealmHeader(const ShortString& prepared, ShortString* name) {
  const std::size_t n = prepared.size();
  // A blank after the ']' makes the line no header; "[]" is one, with an empty name.
  if (n < 2 || prepared[0] != '[' || prepared[n - 1] != ']') return false;
  if (name) *name = prepared.Sub(1, n - 2);
  return true;
}

// lowerUser must already be in lower case, as only the line's letters are folded. For "bob",
// "Bob#x" matches and "bobby" does not: the name must end at a blank, a '#' or the line's end.
bool FirstWordIs(std::string_view line, const ShortString& lowerUser) {
  line = line.substr(0, ShortString::kMax);
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  for (std::size_t j = 0; j < lowerUser.size(); ++j, ++i) {
    if (i >= line.size() || isBlank(line[i]) || line[i] == '#') return false;
    if (LowerChar(line[i]) != lowerUser[j]) return false;
  }
  return i >= line.size() || isBlank(line[i]) || line[i] == '#';
}

LineReader::LineReader(ByteSource& source, LineEnds ends)
    : source_(source), ends_(ends), buffer_(new char[kBufferSize]) {}
LineReader::~LineReader() = default;

bool LineReader::Fill() {
  // Returns before the offsets are reset, since ReadTail still needs end_ and dataEnd_ after a
  // Ctrl-Z.
  if (sourceDone_ || ctrlZ_) return false;
  pos_ = end_ = dataEnd_ = 0;
  std::ptrdiff_t n = source_.Read(buffer_.get(), kBufferSize);
  if (n <= 0) {
    failed_ = failed_ || n < 0;
    sourceDone_ = true;
    return false;
  }
  dataEnd_ = static_cast<std::size_t>(n);
  const void* z = std::memchr(buffer_.get(), kCtrlZ, dataEnd_);
  ctrlZ_ = z != nullptr;
  end_ = ctrlZ_ ? static_cast<std::size_t>(static_cast<const char*>(z) - buffer_.get()) : dataEnd_;
  return end_ > 0;
}

void LineReader::SkipLineFeed() {
  if (pos_ < end_) {
    if (buffer_[pos_] == '\n') ++pos_;
  } else {
    skipLf_ = true;  // the LF, if any, is in the next block
  }
}

bool LineReader::AtEnd() {
  for (;;) {
    if (pos_ < end_) {
      if (skipLf_) {
        skipLf_ = false;
        if (buffer_[pos_] == '\n') {
          ++pos_;
          continue;
        }
      }
      return false;
    }
    if (!Fill()) return true;
  }
}

// The view points into buffer_ or carry_ and holds only until the reader is used again. A line
// split over blocks is joined in carry_: "ali" ending one block and "ce\r" starting the next give
// "alice".
std::string_view LineReader::Next(std::string* whole) {
  if (whole) whole->clear();
  if (AtEnd()) return std::string_view();
  bool carried = false;
  carry_.clear();
  for (;;) {
    if (pos_ == end_ && !Fill()) {
      if (failed_) {  // a line cut short by a read error is no line
        if (whole) whole->clear();
        return std::string_view();
      }
      return carry_.view();  // the last line has no line end
    }
    const char* start = buffer_.get() + pos_;
    const std::size_t avail = end_ - pos_;
    const char* stop = static_cast<const char*>(std::memchr(start, '\r', avail));
    if (ends_ == LineEnds::kCarriageReturnOrLineFeed) {
      const std::size_t span = stop ? static_cast<std::size_t>(stop - start) : avail;
      // Searches only the part before the CR, so the earlier line end wins.
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', span));
      if (lf) stop = lf;
    }
    const std::size_t len = stop ? static_cast<std::size_t>(stop - start) : avail;
    if (whole) whole->append(start, len);
    pos_ += len;
    if (stop) {
      ++pos_;
      // A LF in the next block is left to AtEnd: a refill here would overwrite the view about to
      // be returned.
      if (*stop == '\r') SkipLineFeed();
    }
    if (stop && !carried) return std::string_view(start, std::min(len, ShortString::kMax));
    carry_.Append(std::string_view(start, len));
    carried = true;
    if (stop) return carry_.view();
  }
}

bool LineReader::ReadTail(std::string& tail) {
  tail.clear();
  if (!ctrlZ_) return !failed_;
  tail.assign(buffer_.get() + end_, dataEnd_ - end_);
  // Leaves no text for Next, because the loop below reuses the buffer.
  pos_ = end_ = dataEnd_;
  for (;;) {
    std::ptrdiff_t n = source_.Read(buffer_.get(), kBufferSize);
    if (n < 0) failed_ = true;
    if (n <= 0) break;
    tail.append(buffer_.get(), static_cast<std::size_t>(n));
  }
  return !failed_;
}

}  // namespace v6tunnel::access_lines
