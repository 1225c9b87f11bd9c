// File helpers: the program's own path, path splitting and a few file operations.
// Every text is a short string, cut at 255 bytes (or the capacity a caller states).
#pragma once

#include <cstddef>

#include "util/short_string.h"

namespace v6tunnel {

// How paths are written: the separator, and whether "X:" drive prefixes count.
struct PathRules {
  char separator;
  bool drives;
};
inline constexpr PathRules kWindowsPaths{'\\', true};
inline constexpr PathRules kLinuxPaths{'/', false};
inline constexpr PathRules kNativePaths = kLinuxPaths;

// Start-up: sets ProgramPath to the expanded file name of the running program (empty when
// the system cannot tell). Runs once; later calls do nothing.
void InitWinDosEx();

// The program's own full file name, as set at start-up.
const ShortString& ProgramPath() noexcept;
// The directory of the program's files (plindor.ini, access.inf), ending in a separator:
// the platform's choice at start-up (beside the program unless installed or named).
const ShortString& ProgramDirectory() noexcept;

// The full path of a name (current directory joined, "." and ".." folded), cut at 255.
ShortString ExpandPath(const ShortString& name);

// Splits a path into its directory (ending in a separator, or empty), its name and its
// extension (from the last "." of the name, the "." included); each output is cut to its
// capacity. A root ("/", "C:\", or "C:" alone) keeps its separator.
void SplitPath(const ShortString& path, ShortString& dir, std::size_t dir_capacity,
               ShortString& name, std::size_t name_capacity, ShortString& ext,
               std::size_t ext_capacity, const PathRules& rules = kNativePaths) noexcept;
// The directory of a path, ending in a separator unless empty.
ShortString ExtractDirectory(const ShortString& path,
                             const PathRules& rules = kNativePaths) noexcept;
// The file name without directory and extension.
ShortString ExtractBaseName(const ShortString& path,
                            const PathRules& rules = kNativePaths) noexcept;

// True when a search for the name or wildcard pattern ("*", "?") finds any entry at all,
// directories and hidden entries included.
bool FileExists(const ShortString& name);
// Deletes a file; true on success.
bool EraseFile(const ShortString& name);
// Renames (moves) a file; fails and changes nothing when the new name exists.
bool RenameFile(const ShortString& old_name, const ShortString& new_name);

namespace windosex_testing {
// Points ProgramPath elsewhere (e.g. into a temporary directory), ProgramDirectory to its
// directory; marks start-up as done.
void SetProgramPath(const ShortString& path);
}  // namespace windosex_testing

}  // namespace v6tunnel
