// The files of the text user database.
#include "auth/authtext_files.h"

#include <functional>
#include <utility>

#include "config/windosex.h"

namespace v6tunnel {
namespace authtext_files {
namespace {

std::function<bool(FileStep)>& FaultHook() {
  static std::function<bool(FileStep)> hook;
  return hook;
}

}  // namespace

// The hook is tested first because calling an empty std::function throws.
bool Injected(FileStep step) { return FaultHook() && FaultHook()(step); }

bool DatabaseFile(std::string_view name, ShortString& out) {
  const ShortString& dir = ProgramDirectory();
  // A directory of 250 bytes plus "access.inf" makes 260, over the 255 limit: false, with `out`
  // untouched.
  if (dir.size() + name.size() > ShortString::kMax) return false;
  out = dir + name;
  return true;
}

bool OpenDatabase(platform::DataFile& file) {
  ShortString inf;
  return DatabaseFile("access.inf", inf) && !Injected(FileStep::kOpen) && file.OpenRead(inf);
}

bool SwapIn(bool hadDatabase) {
  ShortString inf, xxx, bak;
  if (!DatabaseFile("access.inf", inf) || !DatabaseFile("access.xxx", xxx) ||
      !DatabaseFile("access.bak", bak))
    return false;
  if (hadDatabase) {
    if (!Injected(FileStep::kErase)) EraseFile(bak);  // a backup left behind fails the link
    // The link gives the old database a second name, so access.inf stays present until the
    // replace.
    if (Injected(FileStep::kLink) || !platform::LinkFile(inf.view(), bak.view())) return false;
    if (Injected(FileStep::kRename) || !platform::ReplaceFile(xxx.view(), inf.view())) return false;
  } else if (Injected(FileStep::kRename) || !RenameFile(xxx, inf)) {  // never over a newcomer
    return false;
  }
  const ShortString& dir = ProgramDirectory();
  // An empty program directory makes the names relative, hence ".".
  platform::SyncDirectory(dir.empty() ? std::string_view(".") : dir.view());
  return true;
}

}  // namespace authtext_files

namespace authtext_testing {
void SetFaultHook(std::function<bool(FileStep)> hook) {
  authtext_files::FaultHook() = std::move(hook);
}
}  // namespace authtext_testing

}  // namespace v6tunnel
