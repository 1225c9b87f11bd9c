/*
 * Checks which directories a user may enter and with what rights, and what the authentication base
 * class answers by default. Tables cover the parsing of records and the folding of paths under
 * explicit Windows or Linux rules, so both run on one system. Changing directory is tried first
 * against a set of names in memory, then on real directories with links and from several threads.
 * The last tests cover name=value lists, the virtual call behind CheckPassword, and the start-up
 * objects, which InitAuthObj must create before they are used.
 */
#include "auth/auth_obj.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/temp_dir_fixture.h"

namespace v6tunnel {
namespace {

namespace fs = std::filesystem;

// The first "=" divides directory from rights. The directory is lowered in case and loses a
// trailing separator unless it is a root. Among the rights, bytes that name none are skipped, so
// "r w,m;d?" gives all four and "r=w" gives read and write.
TEST(AccessRec, ParsesDirectoryAndRights) {
  struct Case {
    PathRules rules;
    const char* text;
    const char* directory;
    TRights rights;
  } cases[] = {
      {kWindowsPaths, "c:\\ftp\\pub\\=rw", "c:\\ftp\\pub", arRead | arWrite},
      {kWindowsPaths, "c:\\=*", "c:\\", arAll},
      {kWindowsPaths, "C:\\FTP=RW", "c:\\ftp", 0},  // upper-case letters are no rights
      {kWindowsPaths, "c:\\ftp\\in", "c:\\ftp\\in", 0},
      {kWindowsPaths, "\\=r", "\\", arRead},
      {kWindowsPaths, "c:\\x=r w,m;d?", "c:\\x", arAll},
      {kWindowsPaths, "c:\\x=r=w", "c:\\x", arRead | arWrite},
      {kLinuxPaths, "/srv/ftp/pub/=rw", "/srv/ftp/pub", arRead | arWrite},
      {kLinuxPaths, "/=*", "/", arAll},
      {kLinuxPaths, "/SRV/Ftp=md", "/srv/ftp", arModify | arDelete},
      {kLinuxPaths, "c:/=r", "c:", arRead},  // no drives: the colon is an ordinary byte
      {kLinuxPaths, "=rw", "", arRead | arWrite},
  };
  for (const Case& c : cases) {
    TAccessRec rec(c.text, c.rules);
    EXPECT_EQ(rec.Directory().str(), c.directory) << c.text;
    EXPECT_EQ(rec.Rights(), c.rights) << c.text;
  }
}

TEST(AccessList, HasAccessWalksRecordsForCoverAndRights) {
  TAccessList one(kWindowsPaths);
  one.Add("c:\\ftp\\pub=r");
  EXPECT_TRUE(one.HasAccess("c:\\FTP\\Pub\\Docs", arRead));
  EXPECT_FALSE(one.HasAccess("c:\\FTP\\Pub\\Docs", arWrite));
  // Asking for no rights tests cover alone: is the path at or below a directory on record?
  EXPECT_TRUE(one.HasAccess("c:\\ftp\\pub\\docs", 0));
  EXPECT_TRUE(one.HasAccess("c:\\ftp\\pub", arRead));
  // "public" begins with "pub", but cover must end at a separator or at the end of the path.
  EXPECT_FALSE(one.HasAccess("c:\\ftp\\public", 0));
  EXPECT_FALSE(one.HasAccess("c:\\ftp", 0));

  TAccessList two(kWindowsPaths);
  two.Add("c:\\ftp=r");
  two.Add("c:\\ftp\\in=rw");
  EXPECT_TRUE(two.HasAccess("c:\\ftp\\in\\x", arWrite));  // a lacking first record goes on
  EXPECT_FALSE(two.HasAccess("c:\\ftp\\x", arWrite));
  // The second record grants write but neither grants delete, and holding a part of the wanted
  // rights is not enough.
  EXPECT_FALSE(two.HasAccess("c:\\ftp\\in\\x", arWrite | arDelete));

  TAccessList root(kWindowsPaths);
  // A root keeps its trailing separator, so the test for cover must not demand a second one after
  // it.
  root.Add("c:\\=*");
  EXPECT_TRUE(root.HasAccess("c:\\anything\\deep", arAll));
  EXPECT_FALSE(root.HasAccess("d:\\x", 0));

  TAccessList posix(kLinuxPaths);
  posix.Add("/srv/ftp=r");
  posix.Add("/=d");
  posix.Add("=rwmd");  // names no directory at all
  EXPECT_TRUE(posix.HasAccess("/SRV/ftp/x", arRead));
  // The record for "/" does cover this path, but with delete alone.
  EXPECT_FALSE(posix.HasAccess("/srv/ftpx", arRead));
  EXPECT_TRUE(posix.HasAccess("/etc", arDelete));
  // If the record with the empty directory counted as a prefix of every path, it would grant write
  // here.
  EXPECT_FALSE(posix.HasAccess("/etc", arWrite));

  EXPECT_FALSE(TAccessList().HasAccess("/x", 0));
}

// The first record whose directory begins with the text is returned, even when the text stops
// inside a name, as "c:\ftp\p" does. "D:" finds d:\data because it was added before d:\more, and
// an empty text finds the first record.
TEST(AccessList, FindDirectoryIsAPlainPrefixTest) {
  TAccessList list(kWindowsPaths);
  list.Add("c:\\ftp\\pub=r");
  list.Add("d:\\data=rw");
  list.Add("d:\\more=rw");
  EXPECT_EQ(list.FindDirectory("D:").str(), "d:\\data");
  EXPECT_EQ(list.FindDirectory("c:\\ftp\\p").str(), "c:\\ftp\\pub");
  EXPECT_EQ(list.FindDirectory("e:").str(), "");
  EXPECT_EQ(list.FindDirectory("").str(), "c:\\ftp\\pub");
  list.ClearAndFree();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.FindDirectory("").str(), "");
}

// Dots are folded on the text alone, and ".." at a root stays there. With the base on c:, "c:in"
// goes on from the base, while "d:in" starts at the root of d:. A relative base is refused unless
// the path itself is absolute, as the last case shows.
TEST(ResolvePath, FoldsLikeTheFullPathService) {
  struct Case {
    PathRules rules;
    const char* base;
    const char* path;
    const char* result;  // nullptr: refused
  } cases[] = {
      {kWindowsPaths, "c:\\ftp\\pub", "..", "c:\\ftp"},
      {kWindowsPaths, "c:\\ftp\\pub", ".", "c:\\ftp\\pub"},
      {kWindowsPaths, "c:\\ftp", "..\\..\\..", "c:\\"},
      {kWindowsPaths, "c:\\ftp", "in\\.\\x\\", "c:\\ftp\\in\\x"},
      {kWindowsPaths, "c:\\ftp", "\\win", "c:\\win"},
      {kWindowsPaths, "c:\\ftp", "d:\\x\\..\\y", "d:\\y"},
      {kWindowsPaths, "c:\\ftp", "c:in", "c:\\ftp\\in"},
      {kWindowsPaths, "c:\\ftp", "d:", "d:\\"},
      {kWindowsPaths, "c:\\ftp", "d:in", "d:\\in"},
      {kWindowsPaths, "c:\\ftp", "in/x", "c:\\ftp\\in\\x"},
      {kWindowsPaths, "ftp", "x", nullptr},
      {kWindowsPaths, "c:\\ftp", "", nullptr},
      {kLinuxPaths, "/srv/ftp/pub", "..", "/srv/ftp"},
      {kLinuxPaths, "/srv", "../../..", "/"},
      {kLinuxPaths, "/srv", "a//b/./c/", "/srv/a/b/c"},
      {kLinuxPaths, "/srv", "/etc/../var", "/var"},
      {kLinuxPaths, "srv", "x", nullptr},
      {kLinuxPaths, "", "/x", "/x"},
  };
  for (const Case& c : cases) {
    // The preset text shows that a refused path leaves the output as it was.
    std::string out = "unchanged";
    bool ok = ResolvePath(c.rules, c.base, c.path, out);
    EXPECT_EQ(ok, c.result != nullptr) << c.base << " + " << c.path;
    EXPECT_EQ(out, c.result ? c.result : "unchanged") << c.base << " + " << c.path;
  }
  std::string out;
  // The slash and 254 bytes make 255, the longest result accepted; one byte more is refused.
  EXPECT_TRUE(ResolvePath(kLinuxPaths, "/", std::string(254, 'x'), out));
  EXPECT_FALSE(ResolvePath(kLinuxPaths, "/", std::string(255, 'x'), out));
}

// Windows paths against an in-memory set of directories.
class WindowsChangeDirectory : public ::testing::Test {
 protected:
  // The names are in lower case, so a target such as "C:\FTP\IN" is found only if it is folded
  // before the probe is asked.
  std::set<std::string> dirs{"c:\\",     "c:\\ftp", "c:\\ftp\\pub", "c:\\ftp\\in", "d:\\",
                             "d:\\data", "a:\\",    "b:\\",         "b:\\x"};
  TAccessList::DirectoryProbe probe = [this](std::string_view p) {
    return dirs.count(std::string(p)) > 0;
  };
  // cur is both the start and the result: a successful change overwrites it, and a refused one
  // must leave it alone.
  bool Change(const TAccessList& list, ShortString& cur, const char* target,
              std::size_t capacity = 255) {
    return list.ChangeDirectory(cur, capacity, target, probe, "c:\\");
  }
};

TEST_F(WindowsChangeDirectory, ResolvesAndChecksCover) {
  TAccessList pubOnly(kWindowsPaths);
  pubOnly.Add("c:\\ftp\\pub=r");
  // Both drives are granted in full and are in the set, so the refusals below cannot come from a
  // missing record or directory.
  pubOnly.Add("a:\\=*");
  pubOnly.Add("b:\\=*");
  TAccessList withParent(kWindowsPaths);
  withParent.Add("c:\\ftp=r");
  withParent.Add("d:\\data=rw");

  ShortString cur = "c:\\ftp\\pub";
  // The parent c:\ftp exists, but the one record on c: starts a level deeper.
  EXPECT_FALSE(Change(pubOnly, cur, ".."));
  EXPECT_EQ(cur.str(), "c:\\ftp\\pub");
  EXPECT_FALSE(Change(pubOnly, cur, "a:"));
  EXPECT_FALSE(Change(pubOnly, cur, "B:\\x"));
  // This would lie below the granted directory, so here it is the probe that refuses.
  EXPECT_FALSE(Change(pubOnly, cur, "nowhere"));
  EXPECT_EQ(cur.str(), "c:\\ftp\\pub");

  EXPECT_TRUE(Change(withParent, cur, ".."));
  EXPECT_EQ(cur.str(), "c:\\ftp");
  EXPECT_TRUE(Change(withParent, cur, "D:"));  // lands in the user's first directory on d:
  EXPECT_EQ(cur.str(), "d:\\data");
  EXPECT_TRUE(Change(withParent, cur, "C:\\FTP\\IN"));
  EXPECT_EQ(cur.str(), "c:\\ftp\\in");
  // This leads to c:\, which exists but lies above the granted c:\ftp.
  EXPECT_FALSE(Change(withParent, cur, "\\"));
  EXPECT_EQ(cur.str(), "c:\\ftp\\in");
}

TEST_F(WindowsChangeDirectory, RefusesAMissingStartOrAResultThatDoesNotFit) {
  TAccessList list(kWindowsPaths);
  list.Add("c:\\=*");
  ShortString cur = "c:\\gone";
  // The target is the start itself, which is covered by the record but is not in the set.
  EXPECT_FALSE(Change(list, cur, "."));
  EXPECT_EQ(cur.str(), "c:\\gone");
  cur = "";
  // Even a full path to a directory that exists is refused when the start is empty.
  EXPECT_FALSE(Change(list, cur, "c:\\ftp"));
  cur = "c:\\";
  // "c:\ftp\pub" has 10 characters and does not fit in 8. "c:\ftp" has 6 and just fills the
  // capacity of 6 below.
  EXPECT_FALSE(Change(list, cur, "c:\\ftp\\pub", 8));
  EXPECT_EQ(cur.str(), "c:\\");
  EXPECT_TRUE(Change(list, cur, "ftp", 6));
  EXPECT_EQ(cur.str(), "c:\\ftp");
}

TEST(ChangeDirectory, RealDirectoriesWithoutTouchingTheProcessDirectory) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "ftp/pub/docs");
  fs::create_directories(tmp / "ftp/in");
  fs::create_directories(tmp / "other");
  TAccessList list;
  list.Add(ShortString(tmp / "ftp/pub=r"));
  list.Add(ShortString(tmp / "ftp/in/=rw"));

  // The current directory belongs to the whole process, so a change for one user must not move it.
  const fs::path before = fs::current_path();
  ShortString cur(tmp / "ftp/pub");
  EXPECT_TRUE(list.ChangeDirectory(cur, 255, "docs"));
  EXPECT_EQ(cur.str(), tmp / "ftp/pub/docs");
  // From ftp/pub/docs the two ".." lead to ftp, and "in" is then covered by the second record,
  // whose trailing slash was dropped.
  EXPECT_TRUE(list.ChangeDirectory(cur, 255, "../../in/."));
  EXPECT_EQ(cur.str(), tmp / "ftp/in");
  EXPECT_FALSE(list.ChangeDirectory(cur, 255, ".."));  // ftp itself is not covered
  EXPECT_FALSE(list.ChangeDirectory(cur, 255, "missing"));
  EXPECT_FALSE(list.ChangeDirectory(cur, 255, ShortString(tmp / "other")));
  EXPECT_EQ(cur.str(), tmp / "ftp/in");
  EXPECT_EQ(fs::current_path(), before);
}

// Links inside a granted directory never reach a directory that no record grants: the
// directory a path really leads to is judged.
TEST(ChangeDirectory, JudgesTheDirectoryALinkLeadsTo) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "ftp/sub");
  fs::create_directories(tmp / "data/deep");
  fs::create_symlink("/", tmp / "ftp/evil");
  // A relative link is read from the directory it stands in, so this one leads from ftp to the
  // data directory beside it, which has no record.
  fs::create_symlink("../data", tmp / "ftp/up");
  fs::create_symlink("sub", tmp / "ftp/inside");  // stays within the grant
  fs::create_symlink("ftp", tmp / "home");        // a granted directory named through a link
  TAccessList list;
  list.Add(ShortString(tmp / "ftp=rw"));
  list.Add(ShortString(tmp / "home=r"));

  struct Case {
    const char* target;
    bool entered;
    std::string result;  // the real directory stored
  };
  // The targets refused here all lie below ftp by their text. The last one shows the reverse: a
  // granted link is entered, and the directory behind it is what gets stored.
  const Case cases[] = {
      {"evil", false, ""},
      {"evil/etc", false, ""},
      {"up", false, ""},
      {"up/deep", false, ""},
      {"evil/../up", false, ""},
      {"inside", true, tmp / "ftp/sub"},
      {"sub/../inside/.", true, tmp / "ftp/sub"},
      {"../home", true, tmp / "ftp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Each case starts afresh in ftp, so one that is entered does not move the next.
    ShortString cur(tmp / "ftp");
    EXPECT_EQ(list.ChangeDirectory(cur, 255, c.target), c.entered);
    EXPECT_EQ(cur.str(), c.entered ? c.result : tmp / "ftp");
  }
  // Starting from a link's own name is no way around the check either.
  ShortString cur(tmp / "ftp/up");
  // data/deep exists and the start looks like a part of ftp, so the refusal must come from
  // following the link in the start.
  EXPECT_FALSE(list.ChangeDirectory(cur, 255, "deep"));

  // Every check on a path judges where it leads, also for files yet to be made.
  EXPECT_FALSE(list.HasAccess(ShortString(tmp / "ftp/evil/etc/passwd"), arRead));
  EXPECT_FALSE(list.HasAccess(ShortString(tmp / "ftp/up/new-file"), arWrite));
  EXPECT_FALSE(list.HasAccess(ShortString(tmp / "ftp/evil"), 0));
  // The file does not exist yet, so the part of the path that does exist decides: the link leads
  // to ftp/sub, where write is granted.
  EXPECT_TRUE(list.HasAccess(ShortString(tmp / "ftp/inside/new-file"), arWrite));
  // The record for home names read alone; write comes from the ftp record, which covers the real
  // directory.
  EXPECT_TRUE(list.HasAccess(ShortString(tmp / "home/sub"), arWrite));  // really ftp/sub
  // The file system could not walk through "missing", so the ".." has to be folded first.
  EXPECT_TRUE(list.HasAccess(ShortString(tmp / "ftp/missing/../sub"), arRead));
}

TEST(ChangeDirectory, SafeFromSeveralThreads) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "a/x");
  fs::create_directories(tmp / "b/y");
  TAccessList list;
  list.Add(ShortString(tmp / "a=r"));
  list.Add(ShortString(tmp / "b=r"));
  const fs::path before = fs::current_path();
  // One counter for each thread, sized before any of them starts, so no lock is needed.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads work in a and even ones in b. If the change went through the directory of the
      // process, the two groups would disturb each other.
      const std::string home = tmp / (t % 2 ? "a" : "b");
      const char* sub = t % 2 ? "x" : "y";
      for (int i = 0; i < 300; ++i) {
        ShortString cur(home);
        // The order matters: the second change starts from the directory that the first one
        // stored, and the || stops at the first failure.
        if (!list.ChangeDirectory(cur, 255, sub) || cur.str() != home + "/" + sub ||
            !list.ChangeDirectory(cur, 255, "..") || cur.str() != home)
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(fs::current_path(), before);
}

// The line is split at its first "=", so the password is "a=b", and of two lines with the same
// name the first wins. A line without "=" has no value even when asked for by its full text, and
// the empty name finds "=nameless".
TEST(StringList, ValuesByNameIgnoringCase) {
  TStringList list;
  list.Add("plain line");
  list.Add("UserName=Bob");
  list.Add("username=second");
  list.Add("password=a=b");
  list.Add("=nameless");
  EXPECT_EQ(list.Values("username"), "Bob");
  EXPECT_EQ(list.Values("PASSWORD"), "a=b");
  EXPECT_EQ(list.Values("fullname"), "");
  EXPECT_EQ(list.Values(""), "nameless");
  EXPECT_EQ(list.Values("plain line"), "");
}

TEST(Authentication, DefaultsOfTheBaseClass) {
  TAuthentication auth;
  // Set back to false before most calls, so that a true afterwards must come from the call itself.
  // RealmExists is the exception and leaves it alone.
  bool decided = false;
  EXPECT_FALSE(auth.CheckPassword("bob", "", "", "pw", decided));
  EXPECT_TRUE(decided);
  decided = false;
  EXPECT_TRUE(auth.HasPassword("bob", "", "", decided));
  EXPECT_TRUE(decided);
  decided = false;
  EXPECT_FALSE(auth.UserExists("bob", "", "", decided));
  EXPECT_TRUE(decided);
  decided = false;
  EXPECT_FALSE(auth.CheckChallenge("bob", "", "", "c", "r", 7, decided));
  EXPECT_TRUE(decided);
  decided = false;
  EXPECT_FALSE(auth.RealmExists("sales", decided));
  EXPECT_FALSE(decided);  // untouched

  // The outputs start with values that differ from the expected ones, which shows that a refusal
  // clears the home directory and the supervisor flag. The access list keeps its record.
  ShortString home = "old";
  bool super = true;
  TAccessList access;
  access.Add("/x=r");
  EXPECT_FALSE(auth.Authenticate("supervisor", "", "", "pw", decided, home, 255, access, super));
  EXPECT_TRUE(decided);
  EXPECT_EQ(home.str(), "");
  EXPECT_FALSE(super);
  EXPECT_EQ(access.Count(), 1u);

  TStringList names;
  // The entry shows that the refused calls neither clear nor extend the list they are given.
  names.Add("kept");
  EXPECT_FALSE(auth.ListUsers("", names));
  EXPECT_FALSE(auth.ListRealms(names));
  EXPECT_FALSE(auth.GetUser("bob", "", names));
  EXPECT_EQ(names.Count(), 1u);
  EXPECT_FALSE(auth.PutUser("bob", "", names));
  EXPECT_FALSE(auth.DeleteUser("bob", ""));
  EXPECT_FALSE(auth.AddRealm("sales"));
  EXPECT_FALSE(auth.DeleteRealm("sales"));
}

// A method that overrides Authenticate only: CheckPassword must go through it.
class RecordingAuth : public TAuthentication {
 public:
  bool Authenticate(const ShortString& user, const ShortString&, const ShortString&,
                    const ShortString& password, bool& decided, ShortString& homeDir,
                    std::size_t capacity, TAccessList& access, bool& isSupervisor) override {
    seenCapacity = capacity;
    homeDir = "/home";
    access.Add("/home=r");
    isSupervisor = true;
    // The opposite of what the base class sets, so the test can tell whose answer came through.
    decided = false;
    return user == "bob" && password == "pw";
  }
  std::size_t seenCapacity = 0;
};

TEST(Authentication, CheckPasswordCallsTheOverriddenAuthenticate) {
  RecordingAuth auth;
  // The call goes through the base class, so it reaches the override only by virtual dispatch
  // inside CheckPassword.
  TAuthentication& base = auth;
  bool decided = true;
  EXPECT_TRUE(base.CheckPassword("bob", "", "", "pw", decided));
  EXPECT_FALSE(decided);  // passed through
  // CheckPassword's caller gives no home directory, so this capacity is the one CheckPassword
  // passes on by itself.
  EXPECT_EQ(auth.seenCapacity, 255u);
  EXPECT_FALSE(base.CheckPassword("bob", "", "", "no", decided));
}

TEST(Authentication, StartUpObjectsAreCreatedOnce) {
  InitAuthObj();
  TAuthentication* first = Authentication();
  TAuthList* list = AuthList();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(list, nullptr);
  // The list is shared by the whole process, so this holds only while no earlier test in the same
  // run has added to it.
  EXPECT_TRUE(list->empty());
  InitAuthObj();
  // The same pointers after a second InitAuthObj show that it keeps the existing objects, so
  // pointers taken earlier stay valid.
  EXPECT_EQ(Authentication(), first);
  EXPECT_EQ(AuthList(), list);
  bool decided = false;
  EXPECT_TRUE(first->HasPassword("x", "", "", decided));
}

}  // namespace
}  // namespace v6tunnel
