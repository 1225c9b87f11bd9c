/*
 * Looks through INI text for mistakes that a lookup would pass over in silence, and suggests the
 * name that was probably meant. CheckProfileText walks the lines with the known section it is in,
 * if there is one, and adds a finding with a line number for each doubtful header or key.
 * NearestName picks the suggestion by the edit distance that Distance computes. ReadProfileText
 * loads a file whole, up to a limit, and gives an errno value instead of a finding when that
 * fails.
 */
#include "platform/profile_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/names.h"

namespace v6tunnel::platform {
namespace {

constexpr std::size_t kMaxText = 1 << 20;

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Edits (insert, delete, change, swap of neighbours) from a to b, ignoring case.
std::size_t Distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  // A table of n + 1 by m + 1 cells in one vector: at(i, j) is the distance between the first i
  // characters of a and the first j of b. Row 0 and column 0 are pure inserts and deletes.
  std::vector<std::size_t> d((n + 1) * (m + 1));
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const bool same = LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]);
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (same ? 0 : 1)});
      // Two neighbours in swapped order cost 1 edit instead of 2 changes: "prot" is at distance 1
      // from "port".
      if (i > 1 && j > 1 && LowerAscii(a[i - 1]) == LowerAscii(b[j - 2]) &&
          LowerAscii(a[i - 2]) == LowerAscii(b[j - 1]))
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  return at(n, m);
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s.substr(0, 80)) + "\""; }

}  // namespace

std::string NearestName(std::string_view word, std::span<const std::string_view> names) {
  std::string best;
  // One more than the largest limit below, so the first name within its limit is taken. A later
  // name must be strictly nearer, so the earlier one wins a tie.
  std::size_t bestDistance = 3;
  for (std::string_view name : names) {
    // An exact match drops any suggestion found so far. An empty result therefore means either a
    // known name or nothing close enough.
    if (SameName(word, name)) return {};
    // Short names allow a single edit, as two would join unrelated ones: "mtu" and "ttl" differ by
    // 2 and are not suggested for each other.
    const std::size_t limit = name.size() < 5 ? 1 : 2;
    const std::size_t d = Distance(word, name);
    if (d <= limit && d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

std::vector<ProfileFinding> CheckProfileText(std::string_view text,
                                             std::span<const ProfileSectionKeys> known) {
  std::vector<ProfileFinding> found;
  std::vector<std::string_view> sections;
  for (const auto& k : known) sections.push_back(k.section);
  const ProfileSectionKeys* in = nullptr;
  int number = 0;
  while (!text.empty() || number == 0) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The count goes up before any line is skipped, so findings carry the line's place in the
    // file, starting at 1.
    if (++number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    auto report = [&](std::string what) { found.push_back({number, std::move(what)}); };
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      const std::string_view name = Trim(
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      in = nullptr;
      for (const auto& k : known)
        if (SameName(name, k.section)) in = &k;
      // Empty when the section is known. An unknown section that resembles no known one gets no
      // finding at all.
      const std::string near = NearestName(name, sections);
      if (in && close == std::string_view::npos)
        report("section header " + Quoted(line) + " lacks its \"]\"");
      else if (!near.empty())
        report("section [" + std::string(name) + "] is not read: did you mean [" + near + "]?");
      continue;
    }
    // Keys before the first header or in a section that is not known are not judged.
    if (!in) continue;
    const std::size_t eq = line.find('=');
    const std::string_view key = eq == std::string_view::npos ? "" : Trim(line.substr(0, eq));
    // The key is empty both without an equals sign and in "=5". A line such as "#mtu=1500" does
    // have a key, but is reported here as a comment written the wrong way.
    if (key.empty() || line.front() == '#') {
      report(Quoted(line) + " in [" + std::string(in->section) + "] is not \"key = value\": " +
             (line.front() == '#' ? "a comment starts with \";\"" : "it is ignored"));
      continue;
    }
    std::vector<std::string_view> keys(in->keys.begin(), in->keys.end());
    if (std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return SameName(k, key); }))
      continue;
    const std::string near = NearestName(key, keys);
    report("unknown key " + Quoted(key) + " in [" + std::string(in->section) + "]" +
           (near.empty() ? std::string(": it is ignored") : ": did you mean \"" + near + "\"?"));
  }
  return found;
}

int ReadProfileText(const std::string& path, std::string& text) {
  text.clear();
  if (path.find('\0') != std::string::npos) return EINVAL;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  // A directory can be opened for reading, so it is told apart here and reported as EISDIR before
  // any read.
  int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  char chunk[4096];
  while (error == 0) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Exactly kMaxText bytes still pass. On this or a read error the text keeps what had arrived,
    // so the result must be looked at first.
    if (text.size() > kMaxText) error = EFBIG;
  }
  close(fd);
  return error;
}

}  // namespace v6tunnel::platform
