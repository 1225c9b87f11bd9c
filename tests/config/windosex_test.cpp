/*
 * Checks how paths are split, how the program finds its own path, how relative paths are expanded,
 * and how the file helpers report success or failure. The split cases are tables that ExpectSplits
 * runs through SplitPath under Windows or Linux rules, while the file tests work on real files in
 * a temporary directory. Paths are held in ShortStrings of at most 255 bytes, which is why several
 * tests look at what happens at that length.
 */
#include "config/windosex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/temp_dir.h"

namespace v6tunnel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// One path and its expected parts. The directory keeps its trailing separator and the extension
// its dot, so the parts mostly join up to the path again; an exception is "C:name.txt" under
// Windows rules, whose directory becomes "C:\".
struct SplitCase {
  const char* path;
  const char* dir;
  const char* name;
  const char* ext;
};

void ExpectSplits(const SplitCase* begin, const SplitCase* end, const PathRules& rules) {
  for (const SplitCase* c = begin; c != end; ++c) {
    // The outputs start out filled, so a part that should come back empty, such as the extension
    // of "client", fails the test if SplitPath leaves it untouched.
    ShortString dir("junk"), name("junk"), ext("junk");
    SplitPath(c->path, dir, 255, name, 255, ext, 255, rules);
    EXPECT_EQ(dir, c->dir) << c->path;
    EXPECT_EQ(name, c->name) << c->path;
    EXPECT_EQ(ext, c->ext) << c->path;
  }
}

TEST(SplitPath, WindowsRules) {
  // The extension starts at the last dot after the last separator: "x.tar.gz" gives ".gz", "a.b\c"
  // has none, and ".profile" is all extension with an empty name.
  const SplitCase cases[] = {
      {"C:\\Apps\\client.exe", "C:\\Apps\\", "client", ".exe"},
      {"C:\\x.tar.gz", "C:\\", "x.tar", ".gz"},
      {"client", "", "client", ""},
      {"C:\\dir\\", "C:\\dir\\", "", ""},
      {"C:name.txt", "C:\\", "name", ".txt"},
      {"C:\\.profile", "C:\\", "", ".profile"},
      {"C:", "C:\\", "", ""},
      {"a.b\\c", "a.b\\", "c", ""},
      {"\\\\srv\\share\\f.ini", "\\\\srv\\share\\", "f", ".ini"},
      {"a\\\\f", "a\\\\", "f", ""},
      {"\\x.txt", "\\", "x", ".txt"},  // the root of the drive stays
      {"name.", "", "name", "."},
      {"", "", "", ""},
  };
  ExpectSplits(std::begin(cases), std::end(cases), kWindowsPaths);
}

TEST(SplitPath, LinuxRules) {
  // Just '/' separates here, so the backslash in "C:\x.txt" stays part of the name.
  const SplitCase cases[] = {
      {"/opt/apps/client", "/opt/apps/", "client", ""},
      {"/opt/apps/client.exe", "/opt/apps/", "client", ".exe"},
      {"/x.tar.gz", "/", "x.tar", ".gz"},
      {"client", "", "client", ""},
      {"/dir/", "/dir/", "", ""},
      {"/home/u/.profile", "/home/u/", "", ".profile"},
      {"C:name.txt", "", "C:name", ".txt"},  // a colon is an ordinary byte
      {"C:\\x.txt", "", "C:\\x", ".txt"},
      {"a.b/c", "a.b/", "c", ""},
      {"a//f", "a//", "f", ""},
      {"/", "/", "", ""},
      {"", "", "", ""},
  };
  ExpectSplits(std::begin(cases), std::end(cases), kLinuxPaths);
}

TEST(SplitPath, OutputsAreCutToTheirCapacity) {
  ShortString dir, name, ext;
  // Each part has its own limit: "/abcdef/" is cut to 4 bytes, "ghijkl" to 3 and ".mnopq" to 2.
  SplitPath("/abcdef/ghijkl.mnopq", dir, 4, name, 3, ext, 2, kLinuxPaths);
  EXPECT_EQ(dir, "/abc");  // cut first; no room left for the separator
  EXPECT_EQ(name, "ghi");
  EXPECT_EQ(ext, ".m");
  SplitPath("/abcdef/ghijkl.mnopq", dir, 0, name, 0, ext, 0, kLinuxPaths);
  EXPECT_TRUE(dir.empty() && name.empty() && ext.empty());
  // "/ab" fills the 3 bytes, so the separator is dropped.
  SplitPath("/ab/x", dir, 3, name, 255, ext, 255, kLinuxPaths);
  EXPECT_EQ(dir, "/ab");
}

TEST(ExtractDirectoryAndBaseName, ProgramExamples) {
  EXPECT_EQ(ExtractDirectory("C:\\Apps\\client.exe", kWindowsPaths), "C:\\Apps\\");
  EXPECT_EQ(ExtractBaseName("C:\\Apps\\client.exe", kWindowsPaths), "client");
  // Without a rules argument the path is split at '/'.
  EXPECT_EQ(ExtractDirectory("/opt/apps/client.exe"), "/opt/apps/");
  EXPECT_EQ(ExtractBaseName("/opt/apps/client.exe"), "client");
  EXPECT_EQ(ExtractBaseName("/opt/apps/v6tunnel"), "v6tunnel");
  EXPECT_EQ(ExtractDirectory("client.exe"), "");

  // A path of the full 255 bytes.
  std::string full = "/" + std::string(252, 'd') + "/f";
  // 1 + 252 + 2 bytes reach the limit exactly, so nothing is cut and the directory is the first
  // 254 bytes.
  ASSERT_EQ(full.size(), 255u);
  EXPECT_EQ(ExtractDirectory(ShortString(full)).view(), full.substr(0, 254));
  EXPECT_EQ(ExtractBaseName(ShortString(full)), "f");
}

TEST(ProgramPath, IsThisTestProgram) {
  InitWinDosEx();
  const ShortString& path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  // Ties the test to the name of its executable; renaming the program means changing this text.
  EXPECT_EQ(ExtractBaseName(path), "config_tests");
  InitWinDosEx();  // idempotent
  EXPECT_EQ(ExtractBaseName(ProgramPath()), "config_tests");
}

TEST(ExpandPath, JoinsTheCurrentDirectoryAndCutsAt255) {
  std::string cwd = fs::current_path().string();
  // Holds while the current directory has at most 243 bytes, since "/plindor.ini" adds 12.
  EXPECT_EQ(ExpandPath("x/../plindor.ini").view(), cwd + "/plindor.ini");
  EXPECT_EQ(ExpandPath("/a/./b/../c"), "/a/c");
  std::string deep = "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
  ShortString expanded = ExpandPath(ShortString(deep.substr(0, 255)));
  EXPECT_EQ(expanded.size(), 255u);
}

TEST(FileHelpers, ExistsEraseRename) {
  TempDir dir;
  dir.Write("access.inf", "user");
  dir.Write("access.xxx", "new");
  fs::create_directory(dir / "sub");
  const ShortString inf(dir / "access.inf"), xxx(dir / "access.xxx"), bak(dir / "access.bak");

  EXPECT_TRUE(FileExists(inf));
  // Directories count as existing, and a pattern counts when some file matches it.
  EXPECT_TRUE(FileExists(ShortString(dir / "sub")));
  EXPECT_TRUE(FileExists(ShortString(dir / "*.xxx")));
  EXPECT_FALSE(FileExists(bak));
  EXPECT_FALSE(FileExists(ShortString(dir / "*.bak")));

  // Renaming onto an existing name fails and leaves both files.
  EXPECT_FALSE(RenameFile(xxx, inf));
  EXPECT_EQ(TempDir::Read(inf.str()), "user");
  EXPECT_EQ(TempDir::Read(xxx.str()), "new");

  // The text database's swap: inf -> bak, xxx -> inf, erase bak.
  EXPECT_TRUE(RenameFile(inf, bak));
  EXPECT_TRUE(RenameFile(xxx, inf));
  EXPECT_TRUE(EraseFile(bak));
  EXPECT_EQ(TempDir::Read(inf.str()), "new");
  EXPECT_FALSE(FileExists(bak));
  EXPECT_FALSE(FileExists(xxx));

  // A missing source or a directory gives false.
  EXPECT_FALSE(EraseFile(bak));
  EXPECT_FALSE(RenameFile(bak, xxx));
  EXPECT_FALSE(EraseFile(ShortString(dir / "sub")));
}

}  // namespace
}  // namespace v6tunnel
