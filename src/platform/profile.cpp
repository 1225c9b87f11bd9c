/*
 * Finds one value in INI text, either held in memory or read from a file. ProfileScanner holds the
 * matching rules and the state between lines: whether the current section is the wanted one, and
 * the value once found. ProfileLookup and ReadProfileString only cut their input into lines and
 * feed them in file order until the scanner reports a hit. The file reader does this chunk by
 * chunk, so it stops reading at the hit and never holds the whole file.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/names.h"

namespace v6tunnel::platform {
namespace {

// Longest line kept; the rest of a longer line is read and dropped.
constexpr std::size_t kMaxLine = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

ssize_t ReadSome(int fd, char* buf, std::size_t size) {
  ssize_t n;
  do {
    n = read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

ProfileScanner::ProfileScanner(std::string_view section, std::string_view key)
    : section_(Trim(section)), key_(Trim(key)) {}

bool ProfileScanner::Feed(std::string_view line) {
  if (found_) return true;
  line = Trim(line);
  if (line.empty() || line.front() == ';') return false;
  if (line.front() == '[') {
    std::string_view name = line.substr(1);
    // With no closing bracket find gives npos and substr keeps the rest, so "[wan" opens the
    // section wan just as "[wan]" does.
    name = name.substr(0, name.find(']'));
    in_section_ = SameName(Trim(name), section_);
    return false;
  }
  if (!in_section_) return false;
  std::size_t eq = line.find('=');
  // The split is at the first equals sign, so "a=b=c" gives the key a and the value b=c.
  if (eq == std::string_view::npos || !SameName(Trim(line.substr(0, eq)), key_)) return false;
  std::string_view value = Trim(line.substr(eq + 1));
  // The size test keeps a lone quote, which is its own front and back, from being cut as a pair.
  // Blanks inside the quotes survive, since trimming came before.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  value_.assign(value);
  found_ = true;
  return true;
}

std::optional<std::string> ProfileLookup(std::string_view text, std::string_view section,
                                         std::string_view key) {
  ProfileScanner scanner(section, key);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (scanner.Feed(line)) return scanner.value();
  }
  return std::nullopt;
}

std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view fallback, std::size_t size, std::string_view path) {
  std::string result(fallback);
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    // A size of 8 leaves at most 7 bytes; a size of 0 leaves none, and the test avoids the wrap of
    // 0 - 1.
    result.resize(std::min(result.size(), size ? size - 1 : 0));
    return result;
  }
  std::string cpath(path);
  int fd = open(cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  // Anything but a regular file counts as missing and yields the fallback. O_NONBLOCK above lets
  // the open of a FIFO return, so that this test is reached.
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ProfileScanner scanner(section, key);
    std::string line;
    bool first = true, found = false;
    auto feed = [&]() {
      std::string_view v(line);
      // A UTF-8 byte-order mark before the first line is not part of it.
      if (first && v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
      first = false;
      found = scanner.Feed(v);
      line.clear();
    };
    char chunk[4096];
    ssize_t n;
    while (!found && (n = ReadSome(fd, chunk, sizeof chunk)) > 0) {
      std::string_view data(chunk, static_cast<std::size_t>(n));
      while (!found && !data.empty()) {
        std::size_t end = data.find('\n');
        std::string_view piece = data.substr(0, end);
        // A line may span several chunks, so pieces gather here until a line end turns up. Past
        // kMaxLine bytes nothing more is added, but the search for the line end goes on and the
        // next line starts cleanly.
        if (line.size() < kMaxLine) line.append(piece.substr(0, kMaxLine - line.size()));
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
        feed();
      }
    }
    // The last line may have no line end, in which case the loop has gathered it without feeding
    // it.
    if (!found && !line.empty()) feed();
    if (found) result = scanner.value();
  }
  if (fd >= 0) close(fd);
  result.resize(std::min(result.size(), size ? size - 1 : 0));
  return result;
}

}  // namespace v6tunnel::platform
