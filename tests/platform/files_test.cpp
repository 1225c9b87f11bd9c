/*
 * Checks path and file helpers against the real file system, from the program's own name and
 * lexical full paths to wildcard matches, deletes, moves and modification times. Tests that depend
 * on the current directory use a fixture that switches to a temporary one and back, because that
 * directory belongs to the whole process. The other file tests build what they need in a TempDir
 * of their own. Several failing calls are also checked for side effects: files and outputs must
 * stay as they were.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/temp_dir.h"

namespace v6tunnel::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Runs a test inside a temporary current directory and restores the old one.
class InTempCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = CurrentDirectory();
    // Without the old directory TearDown could not go back, so the test stops before changing
    // anything.
    ASSERT_FALSE(old_.empty());
    ASSERT_TRUE(SetCurrentDirectory(dir_.path()));
    // Read back instead of taken from dir_, because the system reports the path with links
    // resolved and the expected full paths are built on that form.
    cwd_ = CurrentDirectory();
  }
  // Runs before dir_ is destroyed, so the process has left the directory by then.
  void TearDown() override { SetCurrentDirectory(old_); }
  TempDir dir_;
  std::string old_, cwd_;
};

TEST(ModuleFileName, IsThisTestProgram) {
  std::string name = ModuleFileName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.front(), '/');
  // Holds only while the test executable is called platform_tests.
  EXPECT_EQ(fs::path(name).filename(), "platform_tests");
}

TEST_F(InTempCwd, CurrentDirectoryFollowsChanges) {
  EXPECT_EQ(fs::path(cwd_), fs::canonical(dir_.path()));
  EXPECT_FALSE(SetCurrentDirectory(dir_ / "missing"));
  EXPECT_FALSE(SetCurrentDirectory(""));
  EXPECT_EQ(CurrentDirectory(), cwd_);
}

TEST_F(InTempCwd, FullPathNameIsLexical) {
  std::string parent = fs::path(cwd_).parent_path().string();
  // A ".." at the root stays at the root. A slash at the end is kept, as in "/a/b/../" giving
  // "/a/", while a final "." or ".." leaves none. The explicit length 3 keeps the NUL inside the
  // string; a name with a NUL gives an empty result.
  const struct {
    std::string in, want;
  } cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"client", cwd_ + "/client"},
      {"./sub/../client.ini", cwd_ + "/client.ini"},
      {"../x", parent + "/x"},
      {".", cwd_},
      {"", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FullPathName(c.in), c.want) << c.in;

  // No link is followed: the name stays as written.
  fs::create_symlink("/tmp", dir_ / "link");
  // Following the link would lead to /tmp, then up to the root, and give "/f".
  EXPECT_EQ(FullPathName("link/../f"), cwd_ + "/f");
}

TEST(AnyMatch, FindsEveryKindOfEntry) {
  TempDir dir;
  dir.Write("access.inf", "x");
  dir.Write(".profile", "x");
  dir.Write("a[1].txt", "x");
  fs::create_directory(dir / "sub");
  // Only "*" and "?" are wildcards. Brackets are plain characters: "a[1].txt" finds the file of
  // that name and "a1.txt" finds nothing. In the last case the part before the NUL exists, so
  // cutting the pattern there would wrongly report a match.
  const struct {
    std::string pattern;
    bool want;
  } cases[] = {
      {dir / "access.inf", true},
      {dir / "sub", true},
      {dir.path(), true},
      {dir / "*.inf", true},
      {dir / "acc?ss.*", true},
      {dir / "*.bak", false},
      {dir / ".prof*", true},
      {dir / "*file", true},  // "*" matches a leading dot as well
      {dir / "a[1].txt", true},
      {dir / "a1.txt", false},
      {dir / "su?", true},
      {dir / "missing", false},
      {dir / "missing/*", false},
      {"", false},
      {std::string(dir / "access.inf") + '\0' + "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AnyMatch(c.pattern), c.want) << c.pattern;
}

TEST(DeleteFile, DeletesFilesOnly) {
  TempDir dir;
  std::string f = dir.Write("f", "x");
  fs::create_directory(dir / "sub");
  EXPECT_TRUE(DeleteFile(f));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(DeleteFile(f));
  // An empty directory is refused as well, although it could be removed.
  EXPECT_FALSE(DeleteFile(dir / "sub"));
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  EXPECT_FALSE(DeleteFile(""));
}

TEST(MoveFileNoReplace, MovesButNeverReplaces) {
  TempDir dir;
  std::string a = dir.Write("a", "old"), b = dir.Write("b", "keep");
  // A plain POSIX rename would replace b here, so both contents are checked afterwards.
  EXPECT_FALSE(MoveFileNoReplace(a, b));
  EXPECT_EQ(TempDir::Read(a), "old");
  EXPECT_EQ(TempDir::Read(b), "keep");

  EXPECT_TRUE(MoveFileNoReplace(a, dir / "c"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(TempDir::Read(dir / "c"), "old");

  EXPECT_FALSE(MoveFileNoReplace(dir / "missing", dir / "d"));
  EXPECT_FALSE(fs::exists(dir / "d"));
  EXPECT_FALSE(MoveFileNoReplace(b, ""));
  // Cut at the NUL this would be the valid new name "e"; b must stay where it is.
  EXPECT_FALSE(MoveFileNoReplace(b, std::string(dir / "e") + '\0'));
  EXPECT_EQ(TempDir::Read(b), "keep");
}

TEST(LastWriteTime, ReadsNanoseconds) {
  TempDir dir;
  std::string f = dir.Write("f", "x");
  std::uint64_t t = 0;
  EXPECT_FALSE(LastWriteTime(dir / "missing", &t));
  EXPECT_EQ(t, 0u);

  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time. 1700000000 seconds and 123456789 nanoseconds join into 1700000000123456789.
  const timespec times[] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  ASSERT_TRUE(LastWriteTime(f, &t));
  EXPECT_EQ(t, 1700000000123456789u);

  // A rewrite within the same second shows.
  const timespec later[] = {{0, UTIME_OMIT}, {1700000000, 123456790}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), later, 0), 0);
  ASSERT_TRUE(LastWriteTime(f, &t));
  EXPECT_EQ(t, 1700000000123456790u);

  // A file without read permission cannot be opened (root opens anything).
  if (geteuid() != 0) {
    fs::permissions(f, fs::perms::none);
    EXPECT_FALSE(LastWriteTime(f, &t));
  }
}

}  // namespace
}  // namespace v6tunnel::platform
