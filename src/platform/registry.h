// Registry: keys and values kept in one hive file in the REGEDIT4 text format under the
// platform root. Every change rewrites the hive atomically (temp file, fsync, rename), 0600.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_hive.h"

namespace v6tunnel::platform {

enum class RegRoot { kLocalMachine, kCurrentUser };

enum class RegStatus {
  kOk,
  kNotFound,      // no such key, value or hive
  kAccessDenied,  // no right to read and write the hive (full access refused)
  kDamaged,       // the hive file cannot be parsed
  kFailed,        // bad name, or an I/O error
};

// The platform's state directory: $V6TUNNEL_ROOT when set, else /var/lib/v6tunnel for root,
// else ~/.local/state/v6tunnel. Empty when no home directory is known.
std::string PlatformRoot();
// The hive file: <root>/registry.reg.
std::string HivePath();

// An open key. Keys are named by backslash-separated paths below a root (a leading backslash
// is allowed); names match ignoring the case of A-Z. Always opened for full access.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // Opens the key; `create` makes it and its missing parents. A damaged hive opens for
  // `create` only: its copy is kept beside it before a new hive replaces it.
  RegStatus Open(RegRoot root, std::string_view path, bool create);
  bool IsOpen() const { return open_; }
  void Close();

  // Reads a value as of the open (or the key's last write).
  RegStatus QueryValue(std::string_view name, RegValue* value) const;
  // Writes a value to the hive at once.
  RegStatus SetValue(std::string_view name, RegKind kind, std::string_view data);

 private:
  bool open_ = false;
  std::string dir_, key_;
  std::vector<RegValue> values_;
};

namespace registry_testing {
// Called after the new hive is written and synced, before it replaces the old one.
void SetBeforeReplaceHook(void (*hook)());
}  // namespace registry_testing

}  // namespace v6tunnel::platform
