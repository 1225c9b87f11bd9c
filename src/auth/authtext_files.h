// access.inf and its companions beside the program: their names, reading and buffered CR LF
// writing, the swap of a rewritten database, and the test hook that can fail any step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "auth/authtext.h"
#include "platform/datafile.h"
#include "util/short_string.h"

namespace v6tunnel::authtext_files {

using authtext_testing::FileStep;

// LineWriter writes in blocks of this many bytes.
inline constexpr std::size_t kWriteBuffer = 64 * 1024;

// True when the test hook makes this step fail.
bool Injected(FileStep step);

// The full name of a database file beside the program; false when it would not fit (a cut
// name would be another file).
bool DatabaseFile(std::string_view name, ShortString& out);
// Opens access.inf for reading.
bool OpenDatabase(platform::DataFile& file);

class FileSource : public access_lines::ByteSource {
 public:
  explicit FileSource(platform::DataFile& file) : file_(file) {}
  std::ptrdiff_t Read(char* buffer, std::size_t size) override {
    return Injected(FileStep::kRead) ? -1 : file_.Read(buffer, size);
  }

 private:
  platform::DataFile& file_;
};

// Buffered output of CR LF lines; remembers the first failure.
class LineWriter {
 public:
  explicit LineWriter(platform::DataFile& file) : file_(file) {}
  void Line(std::string_view text) {
    Raw(text);
    Raw("\r\n");
  }
  void Raw(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kWriteBuffer) Flush();
  }
  bool ok() const { return ok_; }
  // Flushes, syncs and closes; the file is closed in every case.
  bool Finish() {
    Flush();
    if (ok_ && (Injected(FileStep::kSync) || !file_.Sync())) ok_ = false;
    const bool closed = !Injected(FileStep::kClose) & file_.Close();
    return ok_ && closed;
  }

 private:
  void Flush() {
    if (ok_ && !buffer_.empty() &&
        (Injected(FileStep::kWrite) || !file_.Write(buffer_.data(), buffer_.size())))
      ok_ = false;
    buffer_.clear();
  }
  platform::DataFile& file_;
  std::string buffer_;
  bool ok_ = true;
};

// Makes access.xxx the database. With an old database, access.bak first becomes a second
// name of it, and access.xxx then replaces access.inf in one atomic rename: access.inf is
// complete at every moment, and stays the old database when any step fails.
bool SwapIn(bool hadDatabase);

}  // namespace v6tunnel::authtext_files
