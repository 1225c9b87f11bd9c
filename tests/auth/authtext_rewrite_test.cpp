/*
 * Checks how TAuthText changes access.inf when users and realms are added, replaced or deleted.
 * Most tests write a database with Db, make a change and compare the whole file with DbText, so a
 * line that should have stayed the same counts as much as the changed one. A rewrite goes through
 * the scratch file access.xxx and keeps the previous content in access.bak. The last tests run
 * writers in several processes and make single file steps fail through a hook, to show that
 * access.inf is complete at the end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/authtext.h"
#include "auth/authtext_fixture.h"

namespace v6tunnel::testing {
namespace {

namespace fs = std::filesystem;
using authtext_testing::FileStep;

// Builds the "name=value" lines that PutUser takes. PutUser's own user argument selects the line
// to replace, while the username field gives the name that is written, so the two may differ.
// Nothing is checked here, which lets the refusal test pass bad values through.
TStringList UserFields(const std::string& name, const std::string& password,
                       const std::string& dirs, const std::string& fullName) {
  TStringList f;
  f.Add("username=" + name);
  f.Add("password=" + password);
  f.Add("directories=" + dirs);
  f.Add("fullname=" + fullName);
  return f;
}

// The mask keeps the nine read, write and execute bits and drops set-uid, set-gid and sticky.
fs::perms Mode(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

using RewriteTest = AuthTextTest;

TEST_F(RewriteTest, PutUserReplacesInPlaceAndKeepsOtherLinesByteForByte) {
  // 414 bytes, more than the 255 a ShortString holds, so this line survives only if copying does
  // not go through one.
  const std::string longLine = "zed pw /z=r ; " + std::string(400, 'L');
  // Mixes what a rewrite must cope with: tabs, control and high bytes, a lone LF, a lone CR, a
  // second bob in another realm and a last line without an end. Comments do not survive: a comment
  // line becomes empty, and a trailing comment is cut while the blank before it stays.
  const std::string before =
      "# header comment\r\n"
      "bob old /x=r\r\n"
      "tab\tsep\tline\r\n"
      "lone\nlf line\r"
      "bin \x01\x7f\xff\r\n" +
      longLine + "\r\n" +
      "carol pw # her note\r\n"
      "[sales]\r\n"
      "BOB sales\r\n"
      "last line without end";
  Db(before);
  // The file starts out readable by group and others, so the owner-only mode expected below must
  // come from the rewrite and is not inherited.
  fs::permissions(tmp / "access.inf", fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(auth.PutUser("BOB", "", UserFields("bob", "new", "/y=rw", "Bob B")));
  EXPECT_EQ(DbText(),
            "\r\n"  // the comment line, emptied
            "bob new /y=rw; Bob B\r\n"
            "tab\tsep\tline\r\n"
            "lone\r\nlf line\r\n"  // a lone LF ends a line, and lines are written with CR LF
            "bin \x01\x7f\xff\r\n" +
                longLine + "\r\n" +
                "carol pw \r\n"
                "[sales]\r\n"
                "BOB sales\r\n"
                "last line without end\r\n");
  // The backup holds the old bytes exactly, including the comments that the new file has lost.
  EXPECT_EQ(File("access.bak"), before);
  EXPECT_FALSE(Has("access.xxx"));
  EXPECT_EQ(Mode(tmp / "access.inf"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RewriteTest, PutUserAddsAtTheEndOfTheRealmOrUnderANewHeader) {
  Db("a 1\r\n[sales]\r\nb 2\r\n\r\n[other]\r\nc 3\r\n");
  // The realm ends where the next header starts, so the new line goes after the empty line and
  // directly before "[other]".
  ASSERT_TRUE(auth.PutUser("new", "sales", UserFields("new", "pw", "", "")));
  EXPECT_EQ(DbText(), "a 1\r\n[sales]\r\nb 2\r\n\r\nnew pw \r\n[other]\r\nc 3\r\n");
  // The default realm has no header here and ends at the first one, so x lands before "[sales]".
  ASSERT_TRUE(auth.PutUser("x", "", UserFields("x", "pw", "/h=r", "")));
  EXPECT_EQ(DbText(), "a 1\r\nx pw /h=r\r\n[sales]\r\nb 2\r\n\r\nnew pw \r\n[other]\r\nc 3\r\n");
  // Realm names are compared with case, so "Sales" is not "sales" and gets its own header, set off
  // by an empty line.
  ASSERT_TRUE(auth.PutUser("y", "Sales", UserFields("y", "pw", "", "")));
  EXPECT_TRUE(DbText().ends_with("c 3\r\n\r\n[Sales]\r\ny pw \r\n"));
  // User names are matched without case, so NEW finds new; the username field then renames the
  // line. The blank after the password is written even when no directories follow, hence the
  // trailing blank in the expected text.
  ASSERT_TRUE(auth.PutUser("NEW", "sales", UserFields("renamed", "pw2", "", "")));
  EXPECT_EQ(TAuthText::FindUserLine("new", "sales").str(), "");
  EXPECT_EQ(TAuthText::FindUserLine("renamed", "sales").str(), "renamed pw2 ");
}

TEST_F(RewriteTest, PutUserCreatesAPrivateDatabase) {
  ASSERT_FALSE(Has("access.inf"));
  // A leftover scratch file, open to everybody, must pass on neither its content nor its mode to
  // the new database.
  WriteFile(tmp / "access.xxx", "stale");
  fs::permissions(tmp / "access.xxx", fs::perms::all);
  ASSERT_TRUE(auth.PutUser("bob", "sales", UserFields("bob", "pw", "", "Bob")));
  EXPECT_EQ(DbText(), "\r\n[sales]\r\nbob pw ; Bob\r\n");
  EXPECT_EQ(Mode(tmp / "access.inf"), fs::perms::owner_read | fs::perms::owner_write);
  // There was no earlier database, so there is nothing to keep as a backup.
  EXPECT_FALSE(Has("access.bak"));
  EXPECT_FALSE(Has("access.xxx"));
}

TEST_F(RewriteTest, PutUserRefusesValuesThatWouldNotReadBack) {
  const std::string before = "bob pw\r\n";
  Db(before);
  // Each row holds a value that the line format cannot carry: a blank ends a word, '#' starts a
  // comment, ';' starts the full name and Ctrl-Z ends the text. The line break is the worst, as it
  // would add a second user eve whose "*" lets any password in. In the last row "bob pw " and 250
  // bytes make 257, over the 255 of a line.
  struct Case {
    const char* what;
    std::string user;
    TStringList fields;
  } cases[] = {
      {"empty password", "bob", UserFields("bob", "", "/x=r", "")},
      {"blank in password", "bob", UserFields("bob", "two words", "", "")},
      {"empty name", "bob", UserFields("", "pw", "", "")},
      {"blank in name", "bob", UserFields("bo b", "pw", "", "")},
      {"header-like name", "bob", UserFields("[sales]", "pw", "", "")},
      {"comment in password", "bob", UserFields("bob", "p#w", "", "")},
      {"semicolon in password", "bob", UserFields("bob", "p;w", "", "")},
      {"semicolon in directories", "bob", UserFields("bob", "pw", "/x=r;", "")},
      {"line break in full name", "bob", UserFields("bob", "pw", "", "x\r\neve *")},
      {"tab in directories", "bob", UserFields("bob", "pw", "/a\t/b", "")},
      {"Ctrl-Z in full name", "bob", UserFields("bob", "pw", "", "a\x1a")},
      {"no user to replace", "", UserFields("bob", "pw", "", "")},
      {"too long", "bob", UserFields("bob", "pw", std::string(250, 'd'), "")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(auth.PutUser(ShortString(c.user), "", c.fields)) << c.what;
    EXPECT_EQ(DbText(), before) << c.what;
  }
  EXPECT_FALSE(auth.AddRealm("a#b"));
  EXPECT_FALSE(auth.AddRealm("a\r\nb"));
  // With its two brackets this header would take 256 bytes, one more than fits.
  EXPECT_FALSE(auth.AddRealm(ShortString(std::string(254, 'r'))));
  EXPECT_EQ(DbText(), before);
}

// A realm whose existing header holds a byte that a new header could not: changes inside
// it work and copy its header byte for byte; only a new header is refused.
TEST_F(RewriteTest, RealmsWithHeadersANewHeaderCouldNotHoldCanBeChanged) {
  const std::string realm = "sa\x01les";
  const std::string header = "[" + realm + "]\r\n";
  Db("top 0\r\n" + header + "bob pw\r\n[other]\r\nann 1\r\n");
  TStringList names;
  ASSERT_TRUE(auth.ListRealms(names));
  EXPECT_EQ(names.Count(), 2u);

  // Replacing bob and adding eve both happen below the existing header, so no header has to be
  // built from the realm name.
  ASSERT_TRUE(auth.PutUser("bob", ShortString(realm), UserFields("bob", "new", "", "")));
  ASSERT_TRUE(auth.PutUser("eve", ShortString(realm), UserFields("eve", "e", "", "")));
  EXPECT_EQ(DbText(), "top 0\r\n" + header + "bob new \r\neve e \r\n[other]\r\nann 1\r\n");
  ASSERT_TRUE(auth.DeleteUser("bob", ShortString(realm)));
  EXPECT_EQ(DbText(), "top 0\r\n" + header + "eve e \r\n[other]\r\nann 1\r\n");
  ASSERT_TRUE(auth.AddRealm(ShortString(realm)));  // present: no new header needed
  ASSERT_TRUE(auth.DeleteRealm(ShortString(realm)));
  EXPECT_EQ(DbText(), "top 0\r\n[other]\r\nann 1\r\n");

  // Gone now: adding to it would need a new header, which is refused.
  const std::string before = DbText();
  EXPECT_FALSE(auth.PutUser("eve", ShortString(realm), UserFields("eve", "e", "", "")));
  EXPECT_FALSE(auth.AddRealm(ShortString(realm)));
  EXPECT_EQ(DbText(), before);
  EXPECT_FALSE(Has("access.xxx"));
  ASSERT_TRUE(auth.DeleteRealm(ShortString(realm)));  // adds nothing
  EXPECT_EQ(DbText(), before);
}

TEST_F(RewriteTest, DeleteUserDropsEveryLineOfTheUserInTheRealmOnly) {
  // The realm holds bob twice, in different case, with ann between; both must go, and those in the
  // default realm and in "[other]" must stay.
  Db("bob 1\r\n[sales]\r\nBob 2\r\nann 3\r\nbob 4\r\n[other]\r\nbob 5\r\n");
  ASSERT_TRUE(auth.DeleteUser("BOB", "sales"));
  EXPECT_EQ(DbText(), "bob 1\r\n[sales]\r\nann 3\r\n[other]\r\nbob 5\r\n");
  EXPECT_FALSE(auth.DeleteUser("", "sales"));  // would delete the whole realm
  EXPECT_EQ(DbText(), "bob 1\r\n[sales]\r\nann 3\r\n[other]\r\nbob 5\r\n");
  // Deleting something that is not there counts as success, because the wanted state already
  // holds.
  ASSERT_TRUE(auth.DeleteUser("bob", "missing"));  // adds no header
  EXPECT_EQ(DbText(), "bob 1\r\n[sales]\r\nann 3\r\n[other]\r\nbob 5\r\n");
  ASSERT_TRUE(auth.DeleteRealm("missing"));
  EXPECT_EQ(DbText(), "bob 1\r\n[sales]\r\nann 3\r\n[other]\r\nbob 5\r\n");
}

TEST_F(RewriteTest, AddAndDeleteRealm) {
  // A header is recognised after its comment is cut. "[sales]#note" leaves exactly "[sales]" and
  // opens the realm; "[sales] #not a header" leaves a trailing blank, so it is an ordinary line
  // inside the realm and goes when the realm is deleted.
  Db("a 1\r\n[sales]#note\r\nb 2\r\n# comment\r\n[sales] #not a header\r\n[other]\r\nc 3\r\n");
  ASSERT_TRUE(auth.AddRealm("new"));
  EXPECT_EQ(DbText(),
            "a 1\r\n[sales]\r\nb 2\r\n\r\n[sales] \r\n[other]\r\nc 3\r\n\r\n[new]\r\n\r\n");
  ASSERT_TRUE(auth.AddRealm("sales"));  // present: the content stays
  EXPECT_EQ(DbText(),
            "a 1\r\n[sales]\r\nb 2\r\n\r\n[sales] \r\n[other]\r\nc 3\r\n\r\n[new]\r\n\r\n");
  ASSERT_TRUE(auth.AddRealm("other"));  // may add one empty line at the end of the realm
  EXPECT_EQ(DbText(),
            "a 1\r\n[sales]\r\nb 2\r\n\r\n[sales] \r\n[other]\r\nc 3\r\n\r\n[new]\r\n\r\n");
  bool decided = false;
  EXPECT_TRUE(auth.RealmExists("new", decided));

  ASSERT_TRUE(auth.DeleteRealm("sales"));  // "[sales]#note" is the realm sales
  EXPECT_EQ(DbText(), "a 1\r\n[other]\r\nc 3\r\n\r\n[new]\r\n\r\n");
  // The empty line that AddRealm put before "[new]" belongs to the realm above it, so it
  // disappears together with "[other]".
  ASSERT_TRUE(auth.DeleteRealm("other"));
  EXPECT_EQ(DbText(), "a 1\r\n[new]\r\n\r\n");
  EXPECT_FALSE(auth.RealmExists("other", decided));
}

TEST_F(RewriteTest, BytesAfterCtrlZStayAfterIt) {
  // Ctrl-Z ends the text for readers. The new user must go before it or could not be found again,
  // and the bytes behind it are copied unchanged.
  Db("a 1\r\n\x1a"
     "old junk\r\n");
  ASSERT_TRUE(auth.PutUser("b", "", UserFields("b", "2", "", "")));
  EXPECT_EQ(DbText(),
            "a 1\r\nb 2 \r\n\x1a"
            "old junk\r\n");
  EXPECT_EQ(TAuthText::FindUserLine("b", "").str(), "b 2 ");
}

TEST_F(RewriteTest, AProgramDirectoryTooLongForTheNamesFindsAndWritesNothing) {
  // Counting one joining slash, the directory takes 246 bytes. "/v6tunnel" brings that to 255,
  // which a ShortString holds, but "/access.inf" makes 257. The temporary path itself must be
  // shorter than 245, or the subtraction wraps around.
  const std::string deep = tmp / std::string(245 - tmp.path().size(), 'd');
  fs::create_directories(deep);
  windosex_testing::SetProgramPath(ShortString(deep + "/v6tunnel"));
  WriteFile(deep + "/access.inf", "bob pw\r\n");
  EXPECT_EQ(TAuthText::FindUserLine("bob", "").str(), "");
  EXPECT_FALSE(auth.PutUser("bob", "", UserFields("bob", "x", "", "")));
  // The name must not be cut to fit and used anyway; the file stays as it was.
  EXPECT_EQ(ReadFile(deep + "/access.inf"), "bob pw\r\n");
}

// Writers in several processes, each with several threads, add users at the same time:
// every addition reported as done is in the final database, and nothing else is lost.
TEST_F(RewriteTest, ConcurrentWritersLoseNothing) {
  std::string before;
  for (int i = 0; i < 50; ++i) before += "old" + std::to_string(i) + " pw\r\n";
  Db(before);
  constexpr int kProcesses = 3, kThreads = 3, kEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The parent forks before it has started threads of its own; each child starts its threads
    // after the fork, so no lock is copied while another thread holds it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // One list for each thread, so adding to it needs no lock; a list is read only after its
      // thread is joined.
      std::vector<std::string> done[kThreads];
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads are running; the rest is captured
        // by reference and outlives the joins.
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            const std::string name =
                "p" + std::to_string(p) + "t" + std::to_string(t) + "u" + std::to_string(i);
            // Each addition uses a fresh object, so the writers cannot be kept apart by a lock
            // inside a shared one.
            TAuthText writer;
            if (writer.PutUser(ShortString(name), "", UserFields(name, "x", "", "")))
              done[t].push_back(name);
          }
        });
      }
      std::string report;
      for (int t = 0; t < kThreads; ++t) {
        threads[t].join();
        for (const std::string& name : done[t]) report += name + "\n";
      }
      // The names go to the parent through a file, since an exit status cannot hold them. The
      // child then leaves with _exit, which runs no destructors and does not return to gtest, so
      // the directory and the test result stay with the parent.
      WriteFile(tmp / ("done-" + std::to_string(p)), report);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (pid_t pid : children) {
    int status = 0;
    // waitpid with WNOHANG gives 0 while the child runs. After the deadline the child is killed
    // and the loop reaps it; it then has not exited normally, so the test fails and does not hang.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  TStringList listed;
  ASSERT_TRUE(auth.ListUsers("", listed));
  // A multiset, so a user written twice is counted twice and fails the comparison with 1.
  std::multiset<std::string> users;
  for (std::size_t i = 0; i < listed.Count(); ++i) users.insert(listed[i]);
  std::size_t reported = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream done(File("done-" + std::to_string(p)));
    for (std::string name; std::getline(done, name);) {
      ++reported;
      EXPECT_EQ(users.count(name), 1u) << name;
    }
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(users.count("old" + std::to_string(i)), 1u) << i;
  // 3 * 3 * 15 = 135. Without this check, additions that reported failure would go unnoticed.
  EXPECT_EQ(reported, std::size_t{kProcesses * kThreads * kEach});  // nothing failed
  // 50 old users and 135 new ones make 185, so no unexpected user has appeared either.
  EXPECT_EQ(users.size(), 50 + reported);
  EXPECT_FALSE(Has("access.xxx"));
}

// Fails the n-th call of one file step.
struct Fault {
  FileStep step;
  // Counted from zero: 0 fails the first call of the step.
  int nth;
  int seen = 0;
  // Tells the caller whether the step was reached that often at all.
  bool hit = false;
};

class FaultTest : public AuthTextTest {
 protected:
  // Runs PutUser with the fault and checks that access.inf is complete: the old database
  // after a false result, the new one after true.
  void Check(const std::string& before, const std::string& after, Fault& fault,
             bool withStaleBackup) {
    Db(before);
    // Leftovers of the previous round go first, so each round starts from the same files.
    fs::remove(tmp / "access.bak");
    fs::remove(tmp / "access.xxx");
    if (withStaleBackup) WriteFile(tmp / "access.bak", "stale");
    authtext_testing::SetFaultHook([&fault](FileStep s) {
      // The counter moves only for the chosen step, as the first test ends the condition for
      // others. With nth 2, calls 0 and 1 pass, call 2 fails and later ones pass again, so exactly
      // one call fails.
      if (s != fault.step || fault.seen++ != fault.nth) return false;
      fault.hit = true;
      return true;
    });
    const bool ok = auth.PutUser("u5000", "", UserFields("u5000", "changed", "/n=r", ""));
    // The hook refers to the caller's fault, so it is removed before the checks, which may return
    // early.
    authtext_testing::SetFaultHook(nullptr);
    ASSERT_TRUE(Has("access.inf"));
    const std::string now = DbText();
    EXPECT_EQ(now, ok ? after : before) << "step " << int(fault.step) << " #" << fault.nth;
    if (ok) {
      EXPECT_EQ(File("access.bak"), before);
    }
    // A failed erase is left out: PutUser may report success or failure then, as long as the file
    // matches the result. A failure of another step must be reported.
    if (fault.hit && fault.step != FileStep::kErase) {
      EXPECT_FALSE(ok);
    }
  }
};

TEST_F(FaultTest, EveryFailedStepLeavesACompleteDatabase) {
  std::string before;  // large enough for several reads and writes
  for (int i = 0; i < 9000; ++i)
    before += "u" + std::to_string(i) + " pw" + std::to_string(i) + " /d" + std::to_string(i) +
              "=rw ; User number " + std::to_string(i) + "\r\n";
  Db(before);
  // A run without faults supplies the expected new content. The changed user lies in the middle,
  // so unchanged data is copied on both sides of it.
  ASSERT_TRUE(auth.PutUser("u5000", "", UserFields("u5000", "changed", "/n=r", "")));
  const std::string after = DbText();
  ASSERT_NE(after, before);

  const FileStep steps[] = {FileStep::kCreate, FileStep::kOpen,  FileStep::kRead,  FileStep::kWrite,
                            FileStep::kSync,   FileStep::kClose, FileStep::kErase, FileStep::kLink,
                            FileStep::kRename, FileStep::kLock};
  for (FileStep step : steps) {
    bool hit = true;
    // nth grows until a round in which the step is not reached that often, so a step called five
    // times is failed at each of the five calls. The round with the stale backup runs last and
    // decides whether to go on.
    for (int nth = 0; hit; ++nth) {
      for (bool stale : {false, true}) {
        Fault fault{step, nth};
        Check(before, after, fault, stale);
        hit = fault.hit;
      }
    }
  }
}

TEST_F(FaultTest, FailuresAreReportedAndTheScratchFileIsPrivate) {
  Db("u5000 pw\r\n");
  WriteFile(tmp / "access.xxx", "");
  fs::permissions(tmp / "access.xxx", fs::perms::all);
  for (FileStep step : {FileStep::kWrite, FileStep::kClose, FileStep::kRename}) {
    Fault fault{step, 0};
    Check("u5000 pw\r\n", "u5000 changed /n=r\r\n", fault, false);
    EXPECT_TRUE(fault.hit);
  }
  // Check deletes access.xxx at its start, so this file comes from the last round, where the
  // rename failed after the content had been written.
  ASSERT_TRUE(Has("access.xxx"));  // left behind with what was written
  EXPECT_EQ(Mode(tmp / "access.xxx"), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace v6tunnel::testing
