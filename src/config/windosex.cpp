/*
 * Keeps the program's path and directory in two shared texts and splits paths by rules that the
 * caller may choose. InitWinDosEx has to run before the two texts mean anything; until then both
 * are empty. SplitPath does the work for ExtractDirectory and ExtractBaseName, which keep one of
 * its three results, and the file operations go straight to the platform layer.
 */
#include "config/windosex.h"

#include "platform/files.h"
#include "platform/install_layout.h"

namespace v6tunnel {
namespace {

ShortString program_path;
ShortString program_dir;
bool program_path_set = false;

bool IsSeparator(char c, const PathRules& rules) {
  return c == rules.separator || (rules.drives && c == ':');
}

}  // namespace

void InitWinDosEx() {
  if (program_path_set) return;
  // Set before the platform calls, so if one of them throws, a later call does not try again.
  program_path_set = true;
  // The module name gets room for 255 bytes including the terminating zero.
  ShortString name;
  name.Assign(platform::ModuleFileName(), ShortString::kMax - 1);
  program_path = name.empty() ? ShortString() : ExpandPath(name);
  // Asked of the platform separately, so this need not be the directory part of program_path.
  program_dir.Assign(platform::ProgramFilesDirectory(), ShortString::kMax);
}

const ShortString& ProgramPath() noexcept { return program_path; }
const ShortString& ProgramDirectory() noexcept { return program_dir; }

ShortString ExpandPath(const ShortString& name) {
  return ShortString(platform::FullPathName(name.view()));
}

// The outputs must be objects other than the path: p still points into the path's text when the
// directory and the name are assigned.
void SplitPath(const ShortString& path, ShortString& dir, std::size_t dir_capacity,
               ShortString& name, std::size_t name_capacity, ShortString& ext,
               std::size_t ext_capacity, const PathRules& rules) noexcept {
  std::string_view p = path.view();
  std::size_t start = 0;  // first byte of the name
  // Searches backwards, so start ends just past the last separator: "/opt/v6/plin.tar.gz" gives 8.
  // Without a separator it stays 0 and the whole text is the name.
  for (std::size_t i = p.size(); i > 0; --i) {
    if (IsSeparator(p[i - 1], rules)) {
      start = i;
      break;
    }
  }

  std::string_view d = p.substr(0, start);
  // Drop a trailing separator unless it closes a root: the first byte, or after ":" or "\".
  if (d.size() >= 1 && d.back() == rules.separator) {
    // The size test comes first because a directory of one byte has no byte before its last. "/"
    // and "C:\" count as roots, and so does "a//", whose last separator follows another one.
    bool root = d.size() == 1 || IsSeparator(d[d.size() - 2], rules);
    if (!root) d.remove_suffix(1);
  }
  ShortString directory(d);
  directory.Truncate(dir_capacity);
  // Puts back the separator removed above, but within the capacity, so a directory that already
  // fills it ends without one.
  if (!directory.empty() && directory[directory.size() - 1] != rules.separator)
    directory.Append(std::string_view(&rules.separator, 1), dir_capacity);
  dir = directory;

  std::string_view file = p.substr(start);
  // Searching the name alone keeps dots in directories out of it. "plin.tar.gz" splits into
  // "plin.tar" and ".gz", while ".profile" is all extension with an empty name.
  std::size_t dot = file.rfind('.');
  std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : file.substr(dot);
  file.remove_suffix(extension.size());
  name.Assign(file, name_capacity);
  ext.Assign(extension, ext_capacity);
}

ShortString ExtractDirectory(const ShortString& path, const PathRules& rules) noexcept {
  ShortString dir, name, ext;
  SplitPath(path, dir, ShortString::kMax, name, ShortString::kMax, ext, ShortString::kMax, rules);
  if (!dir.empty() && dir[dir.size() - 1] != rules.separator) dir.Append(rules.separator);
  return dir;
}

ShortString ExtractBaseName(const ShortString& path, const PathRules& rules) noexcept {
  ShortString dir, name, ext;
  SplitPath(path, dir, ShortString::kMax, name, ShortString::kMax, ext, ShortString::kMax, rules);
  return name;
}

bool FileExists(const ShortString& name) { return platform::AnyMatch(name.view()); }

bool EraseFile(const ShortString& name) { return platform::DeleteFile(name.view()); }

bool RenameFile(const ShortString& old_name, const ShortString& new_name) {
  return platform::MoveFileNoReplace(old_name.view(), new_name.view());
}

namespace windosex_testing {
void SetProgramPath(const ShortString& path) {
  // The path is taken as given, without ExpandPath, so a bare file name leaves the directory
  // empty.
  program_path = path;
  program_dir = ExtractDirectory(path);
  program_path_set = true;
}
}  // namespace windosex_testing

}  // namespace v6tunnel
