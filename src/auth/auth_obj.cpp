/*
 * Decides which directories a user may enter and gives the default answers of the authentication
 * object. An access record is parsed from text into a lowercase directory and a set of rights, and
 * the access list compares paths with its records. A directory change resolves the target against
 * the current directory, probes it, and only then asks the list. InitAuthObj creates the two
 * shared objects that the accessors at the end return.
 */
#include "auth/auth_obj.h"

#include <mutex>

#include "platform/datafile.h"
#include "platform/files.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool HasDrive(std::string_view s) { return s.size() >= 2 && IsDriveLetter(s[0]) && s[1] == ':'; }

// Joins `path` to `base` as the platform's full-path service does, before folding.
bool JoinPath(PathRules rules, std::string_view base, const std::string& path, std::string& full) {
  // The path must not be empty, since its first character is read; ResolvePath refuses empty text
  // before calling.
  const char sep = rules.separator;
  if (!rules.drives) {
    if (path[0] == sep) {
      full = path;
      return true;
    }
    if (base.empty() || base[0] != sep) return false;
    full.assign(base).append(1, sep).append(path);
    return true;
  }
  if (HasDrive(path)) {
    if (path.size() > 2 && path[2] == sep) {
      full = path;
    } else if (HasDrive(base) && LowerChar(base[0]) == LowerChar(path[0])) {
      // From "c:\work", "c:x" becomes "c:\work\x". As path is a std::string, the 2 is a start
      // position; with a char pointer it would be a length.
      full.assign(base).append(1, sep).append(path, 2);  // drive-relative, same drive
    } else {
      // No current directory is known for another drive, so its root is used: "d:x" becomes
      // "d:\x".
      full.assign(path, 0, 2).append(1, sep).append(path, 2);
    }
    return true;
  }
  if (!HasDrive(base)) return false;
  if (path[0] == sep) {
    full.assign(base, 0, 2).append(path);
  } else {
    full.assign(base).append(1, sep).append(path);
  }
  return true;
}

}  // namespace

// The first matching line wins and the value starts after its first '=', so "a=b=c" gives "b=c". A
// missing name and an empty value both return an empty string.
std::string TStringList::Values(std::string_view name) const {
  for (const std::string& line : lines_) {
    std::size_t eq = line.find('=');
    if (eq != std::string::npos && SameIgnoringCase(std::string_view(line).substr(0, eq), name))
      return line.substr(eq + 1);
  }
  return std::string();
}

// Works on the text alone, without asking the file system: "../b//./c" on base "/home/a" gives
// "/home/b/c". The result is written only on success.
bool ResolvePath(PathRules rules, std::string_view base, std::string_view path,
                 std::string& result) {
  if (path.empty()) return false;
  const char sep = rules.separator;
  std::string p(path);
  if (rules.drives)
    for (char& c : p)
      if (c == '/') c = sep;
  std::string full;
  if (!JoinPath(rules, base, p, full)) return false;

  const std::size_t rootLength = rules.drives ? 3 : 1;  // "c:\" or "/"
  if (rules.drives && full.size() == 2) full.push_back(sep);
  // Refuses a base that is not absolute: "c:work" joined with "x" has 'w' where the separator must
  // be.
  if (full.size() < rootLength || full[rootLength - 1] != sep) return false;
  // The parts are views into full, which must stay unchanged until out is built.
  std::vector<std::string_view> parts;
  const std::string_view rest = std::string_view(full).substr(rootLength);
  for (std::size_t i = 0; i <= rest.size();) {
    std::size_t end = rest.find(sep, i);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(i, end - i);
    if (part == "..") {
      // A ".." at the root is dropped, so "/../x" gives "/x" and nothing climbs above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string out = full.substr(0, rootLength);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(sep);
    out.append(parts[k]);
  }
  if (out.size() > ShortString::kMax) return false;
  result = out;
  return true;
}

// With drive rules, "C:\Pub\=rw" gives the directory "c:\pub" with read and write. Without '=' the
// whole text is the directory and no right is added.
TAccessRec::TAccessRec(const ShortString& text, PathRules rules) {
  std::string_view s = text.view();
  std::size_t eq = s.find('=');
  directory_ = LowerStr(ShortString(s.substr(0, eq)));
  std::size_t n = directory_.size();
  // Drops a trailing separator but keeps the one that makes a root, as in "/" or "c:\".
  if (n > 1 && directory_[n - 1] == rules.separator && !(rules.drives && directory_[n - 2] == ':'))
    directory_.Truncate(n - 1);
  if (eq == std::string_view::npos) return;
  for (char c : s.substr(eq + 1)) {
    switch (c) {
      case 'r':
        rights_ |= arRead;
        break;
      case 'w':
        rights_ |= arWrite;
        break;
      case 'm':
        rights_ |= arModify;
        break;
      case 'd':
        rights_ |= arDelete;
        break;
      case '*':
        rights_ |= arAll;
        break;
      default:
        break;
    }
  }
}

std::string TAccessList::Judged(std::string_view path) const {
  return realPaths_ ? platform::RealPath(path) : std::string(path);
}

// A single record must cover the path and hold all the rights asked for; "r" in one record and "w"
// in another do not add up to both. Asking for rights 0 tests coverage alone.
bool TAccessList::HasAccess(const ShortString& path, TRights rights) const {
  const std::string judged = Judged(path.view());
  if (judged.empty()) return false;
  const std::string p = LowerStr(ShortString(judged)).str();
  if (judged.size() > ShortString::kMax) return false;  // a cut path would name another one
  for (const TAccessRec& rec : items_) {
    // An empty directory names nothing (on drive-less paths it would cover every path).
    if (rec.Directory().empty() || (rec.Rights() & rights) != rights) continue;
    // The record's directory goes through the same conversion as the path, so that both are
    // compared in the same form.
    const std::string real = Judged(rec.Directory().view());
    if (real.empty()) continue;
    const std::string dir = LowerStr(ShortString(real)).str();
    bool covers = p == dir;
    // The match must end at a separator: "/pub" covers "/pub/x" but not "/public". A root
    // directory already ends in one, so the next character is not checked.
    if (!covers && p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0)
      covers = dir.back() == rules_.separator || p[dir.size()] == rules_.separator;
    if (covers) return true;
  }
  return false;
}

// Finds the first record whose directory starts with the text, ignoring case: "c:" can find
// "c:\home". Empty text matches the first record.
ShortString TAccessList::FindDirectory(const ShortString& text) const {
  const ShortString lower = LowerStr(text);
  for (const TAccessRec& rec : items_)
    if (rec.Directory().view().substr(0, lower.size()) == lower.view()) return rec.Directory();
  return ShortString();
}

bool TAccessList::ChangeDirectory(ShortString& current, std::size_t capacity,
                                  const ShortString& target) const {
  return ChangeDirectory(current, capacity, target, platform::DirectoryEnterable,
                         platform::CurrentDirectory());
}

// Leaves current unchanged unless every step succeeds, so a refused change keeps the caller where
// it was.
bool TAccessList::ChangeDirectory(ShortString& current, std::size_t capacity,
                                  const ShortString& target, const DirectoryProbe& isDirectory,
                                  std::string_view processDirectory) const {
  // The directory we start from must exist, as a change into it would require.
  std::string base;
  if (!ResolvePath(rules_, processDirectory, current.view(), base) || !isDirectory(base))
    return false;

  ShortString to = target;
  if (rules_.drives && !to.empty() && to[to.size() - 1] == ':') {
    ShortString first = FindDirectory(to);  // a bare drive lands in the user's directory there
    if (!first.empty()) to = first;
  }
  to = LowerStr(to);
  // Checked after the replacement above, so a listed directory on drive a or b is refused too.
  if (rules_.drives && to.size() >= 2 && to[1] == ':' && (to[0] == 'a' || to[0] == 'b'))
    return false;

  std::string resolved;
  if (!ResolvePath(rules_, base, to.view(), resolved) || !isDirectory(resolved)) return false;
  // The directory the path really leads to is the one entered, and the one judged.
  resolved = Judged(resolved);
  // The length is checked again because the real path can be longer than the resolved one.
  if (resolved.empty() || resolved.size() > ShortString::kMax) return false;
  const ShortString lower = LowerStr(ShortString(resolved));
  // A cut path would name another directory: refuse it rather than store it.
  if (!HasAccess(lower, 0) || lower.size() > capacity) return false;
  current = lower;
  return true;
}

bool TAuthentication::Authenticate(const ShortString&, const ShortString&, const ShortString&,
                                   const ShortString&, bool& decided, ShortString& homeDir,
                                   std::size_t, TAccessList&, bool& isSupervisor) {
  decided = true;
  homeDir.clear();
  isSupervisor = false;
  return false;
}

// Runs the full Authenticate and discards the access list, home directory and supervisor flag, so
// both accept the same passwords.
bool TAuthentication::CheckPassword(const ShortString& user, const ShortString& realm,
                                    const ShortString& extraInfo, const ShortString& password,
                                    bool& decided) {
  TAccessList access;
  ShortString homeDir;
  bool isSupervisor = false;
  return Authenticate(user, realm, extraInfo, password, decided, homeDir, ShortString::kMax, access,
                      isSupervisor);
}

bool TAuthentication::CheckChallenge(const ShortString&, const ShortString&, const ShortString&,
                                     const ShortString&, const ShortString&, std::uint8_t,
                                     bool& decided) {
  decided = true;
  return false;
}

// Answers yes for every user, unlike the other questions here, which answer no.
bool TAuthentication::HasPassword(const ShortString&, const ShortString&, const ShortString&,
                                  bool& decided) {
  decided = true;
  return true;
}

bool TAuthentication::UserExists(const ShortString&, const ShortString&, const ShortString&,
                                 bool& decided) {
  decided = true;
  return false;
}

// This and the following operations on users and realms report failure and leave their output
// arguments untouched.
bool TAuthentication::ListUsers(const ShortString&, TStringList&) { return false; }
bool TAuthentication::GetUser(const ShortString&, const ShortString&, TStringList&) {
  return false;
}
bool TAuthentication::PutUser(const ShortString&, const ShortString&, const TStringList&) {
  return false;
}
bool TAuthentication::DeleteUser(const ShortString&, const ShortString&) { return false; }
bool TAuthentication::ListRealms(TStringList&) { return false; }
bool TAuthentication::AddRealm(const ShortString&) { return false; }
bool TAuthentication::DeleteRealm(const ShortString&) { return false; }
bool TAuthentication::RealmExists(const ShortString&, bool&) { return false; }

namespace {
std::once_flag authObjOnce;
TAuthentication* authentication = nullptr;
TAuthList* authList = nullptr;
}  // namespace

// May be called repeatedly and from several threads: call_once creates one pair, and a concurrent
// caller waits until it is ready.
void InitAuthObj() {
  std::call_once(authObjOnce, [] {
    authentication = new TAuthentication();
    authList = new TAuthList();
  });
}

// Both accessors return null until InitAuthObj has run. They take no lock, so a thread must call
// it first or be started after it.
TAuthentication* Authentication() noexcept { return authentication; }
TAuthList* AuthList() noexcept { return authList; }

}  // namespace v6tunnel
