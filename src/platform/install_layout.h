// Where the program directory's files (plindor.ini, access.inf and its rewrite files) live:
// beside the program in a build tree; in the configured configuration directory (for example
// /etc/v6tunnel) for a program installed in the configured bindir or sbindir; or in the
// directory a program's command line names.
#pragma once

#include <string>
#include <string_view>

namespace v6tunnel::platform {

// The directory, ending in "/" (empty when the system cannot tell the program's own file).
std::string ProgramFilesDirectory();
// Names the directory from now on (relative names are taken from the current directory).
void SetProgramFilesDirectory(std::string_view dir);
// The configured directory of an installed program ("/etc/v6tunnel").
std::string InstalledConfigDirectory();
// True when the directory of the running program is the configured bindir or sbindir.
bool RunningInstalled();

}  // namespace v6tunnel::platform
