// The configuration file plindor.ini beside the program: its path, its values, its changes.
#pragma once

#include <cstdint>

#include "util/short_string.h"

namespace v6tunnel {

// A caller's record of the file's last-write time; starts at zero.
using ConfigStamp = std::uint64_t;

// Start-up (runs InitWinDosEx first if it has not run): ConfigPath becomes the program's directory
// followed by "plindor.ini" (cut at 255), or the bare name when ProgramPath is empty. Runs once.
void InitPlinMisc();

// "plindor.ini" until start-up, then the full path beside the program.
const ShortString& ConfigPath() noexcept;

// The value of `key` in `section` of ConfigPath (at most 255 bytes, ending at a zero byte),
// or `fallback` when the file, section or key is missing. Never fails.
ShortString ReadConfigString(const ShortString& section, const ShortString& key,
                             const ShortString& fallback);

// True when the file's last-write time differs from the stamp (so always on the first
// call with a zero stamp), and the stamp takes that time; true, with the stamp unchanged,
// while the file cannot be opened.
bool ConfigFileChanged(ConfigStamp& stamp);

namespace config_testing {
// Sets ProgramPath (see windosex_testing) and recomputes ConfigPath from it, so that tests
// keep plindor.ini and the files beside the program in a directory of their own.
void UseProgramPath(const ShortString& path);
}  // namespace config_testing

}  // namespace v6tunnel
