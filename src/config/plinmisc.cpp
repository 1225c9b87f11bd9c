#include "config/plinmisc.h"

#include "config/windosex.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace v6tunnel {
namespace {

constexpr const char* kConfigName = "plindor.ini";

ShortString config_path(kConfigName);
bool config_path_set = false;

void ComputeConfigPath() {
  // The C++ run time needs no multi-threading switch: it is always thread-safe.
  ShortString path = ProgramDirectory();
  path.Append(kConfigName);
  config_path = path;
  config_path_set = true;
}

// The text up to its first zero byte, as the platform sees a zero-terminated copy.
std::string_view UpToZero(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

void InitPlinMisc() {
  InitWinDosEx();
  if (!config_path_set) ComputeConfigPath();
}

const ShortString& ConfigPath() noexcept { return config_path; }

ShortString ReadConfigString(const ShortString& section, const ShortString& key,
                             const ShortString& fallback) {
  std::string value = platform::ReadProfileString(UpToZero(section.view()), UpToZero(key.view()),
                                                  UpToZero(fallback.view()), ShortString::kMax + 1,
                                                  config_path.view());
  return ShortString(UpToZero(value));
}

bool ConfigFileChanged(ConfigStamp& stamp) {
  std::uint64_t now = 0;
  if (!platform::LastWriteTime(config_path.view(), &now)) return true;
  // A file time that reads as zero still differs from a fresh stamp.
  if (now == 0) now = 1;
  bool changed = now != stamp;
  stamp = now;
  return changed;
}

namespace config_testing {
void UseProgramPath(const ShortString& path) {
  windosex_testing::SetProgramPath(path);
  ComputeConfigPath();
}
}  // namespace config_testing

}  // namespace v6tunnel
