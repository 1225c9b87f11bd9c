// Kernel file services: the program's own file, lexical path expansion, wildcard search,
// delete, a move that never replaces, last-write time and the current directory.
// Names that hold a zero byte are refused (they would name another file at the OS edge).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace v6tunnel::platform {

// Full file name of the running executable; empty when the system cannot tell.
std::string ModuleFileName();

// Full path of `name`: the current directory joined with a relative name, "." and ".."
// folded, repeated "/" merged; no symlink is resolved and the file need not exist.
// A trailing "/" is kept. Empty for an empty name.
std::string FullPathName(std::string_view name);

// The path with every symbolic link of its existing part resolved (as the kernel would walk
// it); the part that does not exist yet is appended with "." and ".." folded. A relative path
// comes back unchanged; empty when the existing part cannot be resolved (a loop, no access).
std::string RealPath(std::string_view path);

// True when `pattern` ("*" and "?" are wildcards, every other byte literal) names at least
// one entry of any kind, hidden (dot) entries and directories included.
bool AnyMatch(std::string_view pattern);

// Deletes a file (not a directory).
bool DeleteFile(std::string_view name);

// Renames `from` to `to`; fails, changing nothing, when `to` already exists.
bool MoveFileNoReplace(std::string_view from, std::string_view to);

// Opens an existing file read-only and reads its last-write time in nanoseconds since
// 1970-01-01 UTC (wrapping below it); false when the file cannot be opened.
bool LastWriteTime(std::string_view name, std::uint64_t* nanoseconds);

std::string CurrentDirectory();
bool SetCurrentDirectory(std::string_view dir);

}  // namespace v6tunnel::platform
