// Files with secrets judged by their open descriptor: kind, owner, mode and every directory
// above the real file, in a temporary directory; the cases that give a file to another user
// need root.
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "platform/temp_dir.h"

namespace v6tunnel::platform {
namespace {

using testing::TempDir;
using R = PrivateFileRead;

// The number commonly used for the user nobody; the cases need an owner who is neither root nor
// the user running the test.
constexpr uid_t kNobody = 65534;

TEST(PrivateFile, JudgedByKindOwnerModeAndTheDirectoriesAbove) {
  struct Case {
    const char* name;
    // Makes the file to read under the case's own directory; returns its path.
    std::function<std::string(const TempDir&)> make;
    R::Kind kind;
    const char* at = "";  // the directory at fault, under the case's directory
    // Set for cases that use chown to give something away, which an ordinary user may not do.
    bool root = false;
  };
  auto file = [](const std::string& path, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "secret\n";
    // The umask takes bits away when a file is created, so the exact mode is set afterwards. The
    // directory helper does the same: with umask 022, mkdir alone would turn 0777 into 0755.
    chmod(path.c_str(), mode);
    return path;
  };
  auto dir = [](const std::string& path, mode_t mode) {
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);
    return path;
  };
  // Any right for group or others on the file is refused, even a single write bit (0602). A
  // directory that group or others can write to is refused too, unless it is sticky as with 01777,
  // where users cannot rename or delete what others own.
  const Case cases[] = {
      {"Private", [&](const TempDir& d) { return file(d / "f", 0600); }, R::kOk},
      {"OwnerReadOnly", [&](const TempDir& d) { return file(d / "f", 0400); }, R::kOk},
      {"OthersRead", [&](const TempDir& d) { return file(d / "f", 0644); }, R::kMode},
      {"GroupReads", [&](const TempDir& d) { return file(d / "f", 0640); }, R::kMode},
      {"OthersWrite", [&](const TempDir& d) { return file(d / "f", 0602); }, R::kMode},
      {"Fifo",
       [&](const TempDir& d) {
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The
         // time limit below catches a reader that blocks.
         mkfifo((d / "f").c_str(), 0600);
         return d / "f";
       },
       R::kNotRegular},
      {"Directory", [&](const TempDir& d) { return dir(d / "f", 0700); }, R::kNotRegular},
      {"Device", [&](const TempDir&) { return std::string("/dev/null"); }, R::kNotRegular},
      {"Missing", [&](const TempDir& d) { return d / "none"; }, R::kSystem},
      {"WorldWritableDirectory",
       [&](const TempDir& d) { return file(dir(d / "w", 0777) + "/f", 0600); }, R::kDirMode, "w"},
      {"GroupWritableDirectory",
       [&](const TempDir& d) { return file(dir(d / "w", 0770) + "/f", 0600); }, R::kDirMode, "w"},
      {"StickyDirectory", [&](const TempDir& d) { return file(dir(d / "w", 01777) + "/f", 0600); },
       R::kOk},
      {"WritableGrandparent",
       [&](const TempDir& d) {
         // The file's own directory is private, but whoever can write to w could put another
         // directory in place of p, so the check has to go further up.
         dir(d / "w", 0777);
         return file(dir(d / "w/p", 0700) + "/f", 0600);
       },
       R::kDirMode, "w"},
      {"LinkFromAnOpenDirectory",
       [&](const TempDir& d) {
         // The link lies in an open directory but the real file does not, and the directories
         // above the real file are what counts.
         const std::string target = file(d / "f", 0600);
         symlink(target.c_str(), (dir(d / "w", 0777) + "/link").c_str());
         return d / "w/link";
       },
       R::kOk},
      {"LinkIntoAnOpenDirectory",
       [&](const TempDir& d) {
         // The reverse of the case before: the link is in a private place, its target in an open
         // directory.
         const std::string target = file(dir(d / "w", 0777) + "/f", 0600);
         symlink(target.c_str(), (d / "link").c_str());
         return d / "link";
       },
       R::kDirMode, "w"},
      {"OwnedByAnother",
       [&](const TempDir& d) {
         const std::string f = file(d / "f", 0600);
         chown(f.c_str(), kNobody, kNobody);
         return f;
       },
       R::kOwner, "", true},
      {"DirectoryOwnedByAnother",
       [&](const TempDir& d) {
         // Mode 0755 is acceptable and the file keeps its owner, so the directory's owner is the
         // single thing at fault.
         const std::string w = dir(d / "w", 0755);
         const std::string f = file(w + "/f", 0600);
         chown(w.c_str(), kNobody, kNobody);
         return f;
       },
       R::kDirOwner, "w", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out this case and goes on; GTEST_SKIP would return from the test and drop the
    // remaining cases.
    if (c.root && geteuid() != 0) {
      std::printf("[ skipped  ] %s: needs root to give a file away\n", c.name);
      continue;
    }
    // A new directory for each case, because the cases reuse the names f and w with different
    // modes.
    TempDir d;
    const std::string path = c.make(d);
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    const R r = ReadPrivateFile(path, 1000, &text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(r.kind, c.kind) << r.path << " " << std::oct << r.mode;
    EXPECT_EQ(text, c.kind == R::kOk ? "secret\n" : text);
    // An empty string means the case names no directory at fault, and the reported path is not
    // compared.
    if (*c.at) {
      EXPECT_EQ(r.path, d / c.at);
    }
  }
}

TEST(PrivateFile, TooLargeAndMissing) {
  TempDir d;
  const std::string big = d.Write("big", std::string(5000, 'x'));
  // Makes the mode acceptable first, so that size is the only possible reason for a refusal.
  chmod(big.c_str(), 0600);
  std::string text;
  EXPECT_EQ(ReadPrivateFile(big, 4096, &text).kind, R::kTooLarge);
  text.clear();
  // The limit is inclusive: 5000 bytes pass with a limit of 5000 and are too large for 4096.
  EXPECT_EQ(ReadPrivateFile(big, 5000, &text).kind, R::kOk);
  EXPECT_EQ(text.size(), 5000u);
  const R missing = ReadPrivateFile(d / "none", 100, &text);
  EXPECT_EQ(missing.kind, R::kSystem);
  // A system failure carries the errno value, so a missing file can be told from other failures.
  EXPECT_EQ(missing.error, ENOENT);
}

}  // namespace
}  // namespace v6tunnel::platform
