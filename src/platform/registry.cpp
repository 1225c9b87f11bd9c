/*
 * Keeps registry keys in one text file. Open reads the file and leaves the key's values in the
 * object, QueryValue answers from that copy, and SetValue goes through UpdateHive, which reads the
 * file again under a lock, changes one key and replaces the file by rename. Changes that other
 * writers made since the open therefore survive, and the object's copy is refreshed from the
 * result. Open has to succeed before values can be read or written; until then both calls return
 * kFailed.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/names.h"
#include "platform/registry_hive.h"

namespace v6tunnel::platform {
namespace {

constexpr char kHiveName[] = "registry.reg";
constexpr char kTempName[] = "registry.reg.tmp";

void (*g_before_replace)() = nullptr;

// Builds the name used in the hive: kCurrentUser with "\A\B" gives "HKEY_CURRENT_USER\A\B". An
// empty path or a lone backslash names the root itself. One leading backslash is dropped; a second
// one fails ValidKeyPath as an empty component.
bool FullKeyName(RegRoot root, std::string_view path, std::string* full) {
  *full = root == RegRoot::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  if (path.empty()) return true;
  full->append("\\").append(path);
  return ValidKeyPath(*full);
}

}  // namespace

namespace registry_testing {
void SetBeforeReplaceHook(void (*hook)()) { g_before_replace = hook; }
}  // namespace registry_testing

// ---- the hive file ----

namespace {

RegStatus ErrnoStatus(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return RegStatus::kAccessDenied;
    case ENOENT:
    case ENOTDIR:
      return RegStatus::kNotFound;
    default:
      return RegStatus::kFailed;
  }
}

// Creates the directory and its missing parents, owner-only.
RegStatus MakeDirs(const std::string& dir) {
  // Cuts at each slash and at the end: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the
  // leading slash, which would give an empty name.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoStatus(errno);
  }
  return RegStatus::kOk;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct LoadedHive {
  bool exists = false;
  bool damaged = false;
  std::string text, error;
  RegHive hive;
};

// A missing file is not a failure: the result is kOk with an empty hive and `exists` false. Text
// that does not parse is kOk too, with `damaged` set, so callers must test that flag before they
// rely on the hive.
RegStatus LoadHive(const std::string& path, LoadedHive* out) {
  *out = LoadedHive{};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? RegStatus::kOk : ErrnoStatus(errno);
  out->exists = true;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return ErrnoStatus(err) == RegStatus::kAccessDenied ? RegStatus::kAccessDenied
                                                          : RegStatus::kFailed;
    }
    if (n == 0) break;
    out->text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!ParseHive(out->text, &out->hive, &out->error)) {
    out->damaged = true;
    // ParseHive may have stored keys ahead of the bad line; a damaged hive is handed on as empty.
    out->hive = RegHive{};
  }
  return RegStatus::kOk;
}

// Full access: the directory and an existing hive must be writable by us.
RegStatus CheckFullAccess(const std::string& dir, bool hive_exists) {
  // AT_EACCESS tests the effective user, the one that later opens and renames act as. A directory
  // that does not exist gives kNotFound here, which is how Open without `create` reports a missing
  // root.
  if (faccessat(AT_FDCWD, dir.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
    return ErrnoStatus(errno);
  std::string hive = dir + "/" + kHiveName;
  if (hive_exists && faccessat(AT_FDCWD, hive.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
    return ErrnoStatus(errno) == RegStatus::kNotFound ? RegStatus::kFailed : ErrnoStatus(errno);
  return RegStatus::kOk;
}

// Writes a file in `dirfd` that must not exist yet, synced, mode 0600.
bool WriteNewFile(int dirfd, const char* name, std::string_view data) {
  int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, data) && fsync(fd) == 0;
  // Saved because close and unlinkat can overwrite errno, and KeepDamagedCopy uses it to tell a
  // taken name (EEXIST) from other failures.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlinkat(dirfd, name, 0);
    errno = err;
  }
  return ok;
}

// Keeps the bytes of a damaged hive as registry.reg.damaged[.N] before it is replaced.
bool KeepDamagedCopy(int dirfd, const std::string& dir, const LoadedHive& loaded) {
  for (int n = 0; n < 1000; ++n) {
    std::string name = std::string(kHiveName) + ".damaged";
    if (n) name += "." + std::to_string(n);
    if (WriteNewFile(dirfd, name.c_str(), loaded.text)) {
      std::fprintf(stderr, "v6tunnel: registry hive %s/%s is damaged (%s); kept a copy as %s/%s\n",
                   dir.c_str(), kHiveName, loaded.error.c_str(), dir.c_str(), name.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Re-reads the hive under the directory lock, applies `change` to the key and writes the hive
// back when it changed: temp file, fsync, rename, fsync of the directory.
template <typename Change>
RegStatus UpdateHive(const std::string& dir, const std::string& key, Change change,
                     std::vector<RegValue>* values) {
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return ErrnoStatus(errno);
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }  // also drops the lock
  } unlock{dirfd};
  // The lock is on the directory because the rename puts a new file in the hive's place; a lock on
  // the old file would not hold back a writer that opens the new one.
  while (flock(dirfd, LOCK_EX) != 0)
    if (errno != EINTR) return RegStatus::kFailed;

  LoadedHive loaded;
  std::string path = dir + "/" + kHiveName;
  if (RegStatus st = LoadHive(path, &loaded); st != RegStatus::kOk) return st;
  RegHiveKey& k = EnsureKey(loaded.hive, key);
  change(k);
  // Copied now but handed to the caller once the file holds them, so a failed write leaves the
  // key's values as they were.
  std::vector<RegValue> written = k.values;
  std::string text = FormatHive(loaded.hive);
  if (loaded.exists && !loaded.damaged && text == loaded.text) {
    *values = std::move(written);
    return RegStatus::kOk;
  }
  // A damaged hive was loaded as empty, so the new file will hold just this key and its parents.
  // Unless the old bytes could be copied, they are not replaced.
  if (loaded.damaged && !KeepDamagedCopy(dirfd, dir, loaded)) return RegStatus::kFailed;

  // Under the lock no other UpdateHive is using this name, and a leftover would make the O_EXCL
  // create fail with EEXIST.
  unlinkat(dirfd, kTempName, 0);  // left by a writer that died
  if (!WriteNewFile(dirfd, kTempName, text)) return ErrnoStatus(errno);
  if (g_before_replace) g_before_replace();
  if (renameat(dirfd, kTempName, dirfd, kHiveName) != 0) {
    int err = errno;
    unlinkat(dirfd, kTempName, 0);
    return ErrnoStatus(err) == RegStatus::kAccessDenied ? RegStatus::kAccessDenied
                                                        : RegStatus::kFailed;
  }
  *values = std::move(written);
  if (fsync(dirfd) != 0) return RegStatus::kFailed;
  return RegStatus::kOk;
}

}  // namespace

std::string PlatformRoot() {
  const char* env = std::getenv("V6TUNNEL_ROOT");
  if (env && *env) return env;
  if (geteuid() == 0) return "/var/lib/v6tunnel";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir)
      home = pw.pw_dir;
  }
  if (home.empty()) return "";
  return home + "/.local/state/v6tunnel";
}

std::string HivePath() {
  std::string root = PlatformRoot();
  return root.empty() ? root : root + "/" + kHiveName;
}

RegStatus RegKey::Open(RegRoot root, std::string_view path, bool create) {
  Close();
  std::string key;
  if (!FullKeyName(root, path, &key)) return RegStatus::kFailed;
  std::string dir = PlatformRoot();
  if (dir.empty()) return RegStatus::kFailed;
  if (create) {
    if (RegStatus st = MakeDirs(dir); st != RegStatus::kOk) return st;
  }
  LoadedHive loaded;
  // Reading takes no lock: UpdateHive swaps the file by rename, so an open gets the old text or
  // the new one whole.
  if (RegStatus st = LoadHive(dir + "/" + kHiveName, &loaded); st != RegStatus::kOk) return st;
  if (RegStatus st = CheckFullAccess(dir, loaded.exists); st != RegStatus::kOk) return st;
  if (loaded.damaged && !create) {
    std::fprintf(stderr, "v6tunnel: registry hive %s/%s is damaged (%s)\n", dir.c_str(), kHiveName,
                 loaded.error.c_str());
    return RegStatus::kDamaged;
  }
  if (!loaded.damaged && KeyExists(loaded.hive, key)) {
    // A key may exist merely as a parent of deeper keys, without a record of its own; it then
    // opens with no values.
    if (RegHiveKey* k = FindKey(loaded.hive, key)) values_ = std::move(k->values);
  } else if (!create) {
    return RegStatus::kNotFound;
  } else if (RegStatus st = UpdateHive(
                 dir, key, [](RegHiveKey&) {}, &values_);
             st != RegStatus::kOk) {
    // UpdateHive fills the values before its last sync, so a failure there can leave some behind
    // in a key that stays closed.
    values_.clear();
    return st;
  }
  open_ = true;
  dir_ = std::move(dir);
  key_ = std::move(key);
  return RegStatus::kOk;
}

void RegKey::Close() {
  open_ = false;
  dir_.clear();
  key_.clear();
  values_.clear();
}

RegStatus RegKey::QueryValue(std::string_view name, RegValue* value) const {
  if (!open_) return RegStatus::kFailed;
  for (const RegValue& v : values_) {
    if (SameName(v.name, name)) {
      *value = v;
      return RegStatus::kOk;
    }
  }
  return RegStatus::kNotFound;
}

RegStatus RegKey::SetValue(std::string_view name, RegKind kind, std::string_view data) {
  if (!open_) return RegStatus::kFailed;
  auto change = [&](RegHiveKey& k) {
    for (RegValue& v : k.values) {
      if (SameName(v.name, name)) {
        v.kind = kind;
        v.data.assign(data);
        return;
      }
    }
    k.values.push_back(RegValue{std::string(name), kind, std::string(data)});
  };
  return UpdateHive(dir_, key_, change, &values_);
}

}  // namespace v6tunnel::platform
