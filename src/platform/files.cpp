/*
 * Answers path questions and performs single-step file operations on names given as string views.
 * Names are copied into terminated strings before they reach the system, and failures come back as
 * an empty string or false. Two path expansions differ in kind: FullPathName works on the text
 * alone, apart from asking for the current directory, while RealPath consults the file system and
 * follows links.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace v6tunnel::platform {
namespace {

// A zero-terminated copy, or false when the name holds a zero byte.
bool ToCPath(std::string_view name, std::string* out) {
  if (name.find('\0') != std::string_view::npos) return false;
  out->assign(name);
  return true;
}

}  // namespace

std::string ModuleFileName() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink cuts a long name silently and adds no terminator, so a completely filled buffer may
    // hold a partial name. It is doubled and tried again, up to 65536 bytes.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= 65536) return std::string();
    buf.resize(buf.size() * 2);
  }
}

// For example, "../b//c/" in /home/a is joined to "/home/a/../b//c/" and becomes "/home/b/c/". A
// ".." at the root is dropped, so "/.." gives "/".
std::string FullPathName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::string();
  std::string joined;
  if (name.front() != '/') {
    joined = CurrentDirectory();
    if (joined.empty()) return std::string();
    joined += '/';
  }
  joined += name;
  bool trailing = joined.back() == '/';

  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    std::size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty() || trailing) out += '/';
  return out;
}

// Components are cut from the end until realpath accepts the rest, then put back. If /a/link
// points to /srv and holds no "new", "/a/link/new/x" moves "x" and "new" to tail, resolves
// "/a/link" to "/srv" and returns "/srv/new/x".
std::string RealPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::string(path);
  std::string head(path);
  std::vector<std::string> tail;  // the missing components, last first
  for (;;) {
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    char* real = ::realpath(head.c_str(), nullptr);
    if (real) {
      std::string out(real);
      std::free(real);
      for (auto part = tail.rbegin(); part != tail.rend(); ++part) {
        if (part->empty() || *part == ".") continue;
        if (*part == "..") {
          // Keeps at least the leading "/": "/srv" shrinks to "/", not to an empty string.
          out.erase(std::max<std::size_t>(out.rfind('/'), 1));
          continue;
        }
        if (out.back() != '/') out += '/';
        out += *part;
      }
      return out;
    }
    // Only a missing component justifies trying a shorter path. Stopping at "/" guarantees that
    // the loop ends.
    if ((errno != ENOENT && errno != ENOTDIR) || head == "/") return std::string();
    const std::size_t cut = head.rfind('/');
    tail.push_back(head.substr(cut + 1));
    head.erase(cut == 0 ? 1 : cut);
  }
}

bool AnyMatch(std::string_view pattern) {
  std::string c;
  if (pattern.empty() || !ToCPath(pattern, &c)) return false;
  // "[" is an ordinary byte in our names; only "*" and "?" are wildcards.
  std::string escaped;
  // "[[]" is a set holding just "[", so "a[1]" becomes "a[[]1]" and matches only that literal
  // name.
  for (char ch : c) {
    if (ch == '[')
      escaped += "[[]";
    else
      escaped += ch;
  }
  glob_t g{};
  // GLOB_NOESCAPE keeps a backslash literal, and GLOB_PERIOD lets a wildcard match a leading dot.
  int rc = glob(escaped.c_str(), GLOB_NOESCAPE | GLOB_NOSORT | GLOB_PERIOD, nullptr, &g);
  bool found = rc == 0 && g.gl_pathc > 0;
  globfree(&g);
  return found;
}

bool DeleteFile(std::string_view name) {
  std::string c;
  return ToCPath(name, &c) && unlink(c.c_str()) == 0;
}

bool MoveFileNoReplace(std::string_view from, std::string_view to) {
  std::string a, b;
  if (!ToCPath(from, &a) || !ToCPath(to, &b) || a.empty() || b.empty()) return false;
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: link() refuses an existing target atomically.
  struct stat st {};
  // Directories cannot be hard-linked, so the fallback refuses them.
  if (lstat(a.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (link(a.c_str(), b.c_str()) != 0) return false;
  if (unlink(a.c_str()) != 0) {
    // The old name could not be removed, so the new one is taken back and the file keeps a single
    // name.
    unlink(b.c_str());
    return false;
  }
  return true;
}

bool LastWriteTime(std::string_view name, std::uint64_t* nanoseconds) {
  std::string c;
  if (!ToCPath(name, &c) || c.empty()) return false;
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int fd = open(c.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  close(fd);
  if (!ok) return false;
  *nanoseconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return true;
}

std::string CurrentDirectory() {
  std::vector<char> buf(256);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() >= 65536) return std::string();
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

bool SetCurrentDirectory(std::string_view dir) {
  std::string c;
  return ToCPath(dir, &c) && !c.empty() && chdir(c.c_str()) == 0;
}

}  // namespace v6tunnel::platform
