/*
 * Chooses the directory for the program's files: one set explicitly comes first, then the
 * configured one for an installed program, and otherwise the executable's own. All comparisons use
 * a trailing slash, so both sides must pass through the same form.
 */
#include "platform/install_layout.h"

#include <mutex>

#include "platform/files.h"

namespace v6tunnel::platform {
namespace {

std::mutex mu;
std::string chosen;  // guarded by mu; empty: not named on the command line

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string ProgramDirectory() {
  const std::string exe = ModuleFileName();
  const std::size_t slash = exe.rfind('/');
  // Keeps the slash, as RunningInstalled compares the result with WithSlash values.
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

}  // namespace

std::string InstalledConfigDirectory() { return WithSlash(V6_INSTALL_CONFDIR); }

bool RunningInstalled() {
  const std::string dir = ProgramDirectory();
  return !dir.empty() &&
         (dir == WithSlash(V6_INSTALL_BINDIR) || dir == WithSlash(V6_INSTALL_SBINDIR));
}

std::string ProgramFilesDirectory() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!chosen.empty()) return chosen;
  }
  return RunningInstalled() ? InstalledConfigDirectory() : ProgramDirectory();
}

void SetProgramFilesDirectory(std::string_view dir) {
  // Made absolute now, so a later change of directory has no effect. An empty dir stays empty and
  // restores the default choice.
  std::string full = WithSlash(FullPathName(dir));
  std::lock_guard<std::mutex> lock(mu);
  chosen = full;
}

}  // namespace v6tunnel::platform
