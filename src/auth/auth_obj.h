// The authentication interface (thirteen virtual operations with fixed defaults), access
// records and the access list that checks a signed-in user's rights to directory trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/windosex.h"
#include "util/short_string.h"

namespace v6tunnel {

// A list of texts. Values are found by the part before the first "=", ignoring case (A-Z).
class TStringList {
 public:
  void Clear() { lines_.clear(); }
  void Add(std::string_view line) { lines_.emplace_back(line); }
  std::size_t Count() const { return lines_.size(); }
  const std::string& operator[](std::size_t i) const { return lines_[i]; }
  // The text after "=" of the first line whose name matches; empty when none does.
  std::string Values(std::string_view name) const;

 private:
  std::vector<std::string> lines_;
};

// Rights of an access record, one bit each.
using TRights = std::uint8_t;
enum : TRights { arRead = 1, arWrite = 2, arModify = 4, arDelete = 8, arAll = 15 };

// One access record, built from "directory=rights" (e.g. c:\ftp\pub=rw); never fails.
class TAccessRec {
 public:
  explicit TAccessRec(const ShortString& text, PathRules rules = kNativePaths);
  // Lowercase, without a trailing separator except at a root.
  const ShortString& Directory() const { return directory_; }
  TRights Rights() const { return rights_; }

 private:
  ShortString directory_;
  TRights rights_ = 0;
};

// An ordered list that owns its records; the first is a user's home directory.
class TAccessList {
 public:
  // Tells whether a full path names a directory that may be entered.
  using DirectoryProbe = std::function<bool(std::string_view path)>;

  // With the platform's own path rules, checks judge real paths: symbolic links resolved, in
  // the path checked and in the records' directories alike.
  explicit TAccessList(PathRules rules = kNativePaths)
      : rules_(rules),
        realPaths_(rules.separator == kNativePaths.separator &&
                   rules.drives == kNativePaths.drives) {}

  void Add(const ShortString& recordText) { items_.emplace_back(recordText, rules_); }
  std::size_t Count() const { return items_.size(); }
  const TAccessRec& operator[](std::size_t i) const { return items_[i]; }
  PathRules Rules() const { return rules_; }

  void ClearAndFree() { items_.clear(); }
  // True when a record covers the path and holds every requested right; a path that cannot be
  // resolved is covered by none.
  bool HasAccess(const ShortString& path, TRights rights) const;
  // The Directory of the first record that begins with the lowercased text; else empty.
  ShortString FindDirectory(const ShortString& text) const;
  // Resolves `target` against `current` and, when the result is an existing directory whose
  // real path a record covers, stores that real path lowercased in `current` (which must hold
  // `capacity` bytes).
  // Never changes the process's current directory; safe from several threads.
  bool ChangeDirectory(ShortString& current, std::size_t capacity, const ShortString& target) const;
  // The same over a given directory probe and process directory (for other path rules).
  bool ChangeDirectory(ShortString& current, std::size_t capacity, const ShortString& target,
                       const DirectoryProbe& isDirectory, std::string_view processDirectory) const;

 private:
  // The path as checks judge it: its real path, or itself under other rules.
  std::string Judged(std::string_view path) const;

  PathRules rules_;
  bool realPaths_;
  std::vector<TAccessRec> items_;
};

// Folds `path` against the full directory `base` lexically ("." and ".." folded, no links
// followed). False when the result would not be a full path of at most 255 bytes.
bool ResolvePath(PathRules rules, std::string_view base, std::string_view path,
                 std::string& result);

// The authentication method interface. The thirteen operations come first, in slot order;
// each default is the answer of a method that knows no users.
class TAuthentication {
 public:
  virtual bool Authenticate(const ShortString& user, const ShortString& realm,
                            const ShortString& extraInfo, const ShortString& password,
                            bool& decided, ShortString& homeDir, std::size_t homeDirCapacity,
                            TAccessList& access, bool& isSupervisor);
  // Authenticate with a scratch home directory and access list.
  virtual bool CheckPassword(const ShortString& user, const ShortString& realm,
                             const ShortString& extraInfo, const ShortString& password,
                             bool& decided);
  // `response` is the 16 raw digest bytes over ident, the password and the challenge.
  virtual bool CheckChallenge(const ShortString& user, const ShortString& realm,
                              const ShortString& extraInfo, const ShortString& challenge,
                              const ShortString& response, std::uint8_t ident, bool& decided);
  virtual bool HasPassword(const ShortString& user, const ShortString& realm,
                           const ShortString& extraInfo, bool& decided);
  virtual bool UserExists(const ShortString& user, const ShortString& realm,
                          const ShortString& extraInfo, bool& decided);
  virtual bool ListUsers(const ShortString& realm, TStringList& names);
  virtual bool GetUser(const ShortString& user, const ShortString& realm, TStringList& fields);
  virtual bool PutUser(const ShortString& user, const ShortString& realm,
                       const TStringList& fields);
  virtual bool DeleteUser(const ShortString& user, const ShortString& realm);
  virtual bool ListRealms(TStringList& names);
  virtual bool AddRealm(const ShortString& realm);
  virtual bool DeleteRealm(const ShortString& realm);
  virtual bool RealmExists(const ShortString& realm, bool& decided);

  virtual ~TAuthentication() = default;
};

// A general list of authentication methods; nothing in this program adds to it.
using TAuthList = std::vector<TAuthentication*>;

// Creates the start-up objects Authentication and AuthList once; later calls do nothing.
void InitAuthObj();
// The start-up objects; null before InitAuthObj. They live until the process ends.
TAuthentication* Authentication() noexcept;
TAuthList* AuthList() noexcept;

}  // namespace v6tunnel
