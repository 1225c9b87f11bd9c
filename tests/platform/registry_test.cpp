/*
 * Checks a registry kept as one REGEDIT4 text file under a root directory that V6TUNNEL_ROOT
 * names. The RegistryHiveText tests exercise FormatHive and ParseHive on strings alone, while the
 * RegistryTest fixture gives each test its own root and works through RegKey and the file it
 * leaves. Child processes stand in for a writer that dies, for writers that compete and for a user
 * without rights. Children inherit the environment at fork, so they share the root set up by the
 * parent.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace v6tunnel::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step reads it.
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Callers pass 1 to leave out the zero byte and 0 to include it. The counter is an int because a
// char could not go past 255 to end the loop.
std::string AllBytes(int from) {
  std::string s;
  for (int b = from; b <= 255; ++b) s.push_back(static_cast<char>(b));
  return s;
}

// Runs `body` in a child process (as 'nobody' when we are root) and returns what it printed.
std::string InChild(bool drop_to_nobody, const std::function<std::string()>& body) {
  // The child's result travels back through a pipe, since memory written after fork is not shared
  // with the parent.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // The order matters: groups and group id go first, because after setuid the process no longer
    // has the right to change them. Without root the step is skipped and the body runs as the
    // current user.
    if (drop_to_nobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      out = "cannot drop privileges";
    else
      out = body();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which could otherwise print test output twice.
    _exit(0);
  }
  // The parent must close its own write end, or the read loop below would never see the end of the
  // data and would hang.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child. One that ended before writing gives an empty string, which the crash test
  // relies on.
  waitpid(pid, &status, 0);
  return out;
}

// A fresh platform root in a temporary directory, named by V6TUNNEL_ROOT.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/v6reg.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // mkdtemp creates the directory for its owner alone. Others need to pass through it, or a
    // child running as 'nobody' would be refused here and not at the permissions under test.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // The root is only named here, not created, so that tests can see whether the registry code
    // creates it.
    root_ = base_ / "root";
    if (const char* old = std::getenv("V6TUNNEL_ROOT")) saved_ = old;
    setenv("V6TUNNEL_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // The hook outlives a single key, so it is cleared here to keep it from firing in a later
    // test.
    registry_testing::SetBeforeReplaceHook(nullptr);
    if (saved_)
      setenv("V6TUNNEL_ROOT", saved_->c_str(), 1);
    else
      unsetenv("V6TUNNEL_ROOT");
    std::error_code ec;
    // A test that stopped early may have left the root closed, and its contents could then not be
    // removed. The error code overloads keep a root that was never created from throwing.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }
  fs::path Hive() const { return root_ / "registry.reg"; }

  fs::path base_, root_;
  // An empty optional means that the variable was not set, which TearDown restores by unsetting
  // it; a variable set to an empty string is put back as such.
  std::optional<std::string> saved_;
};

// The values cover each byte in text, names and binary data, and also shapes that do not fit their
// kind: a dword of one byte and a kind number outside the named ones. Both must come back
// unchanged, neither padded nor rejected.
TEST(RegistryHiveText, RoundTripsEveryByteAndKind) {
  RegHive hive;
  hive.keys.push_back({"HKEY_LOCAL_MACHINE\\SOFTWARE", {}});
  hive.keys.push_back({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test",
                       {{"text", RegKind::kSz, AllBytes(1)},
                        {"with zero", RegKind::kSz, std::string("a\0b", 3)},
                        {"", RegKind::kSz, ""},
                        {AllBytes(1), RegKind::kSz, "odd name"},
                        {"count", RegKind::kDword, std::string("\x78\x56\x34\x12", 4)},
                        {"blob", RegKind::kBinary, AllBytes(0)},
                        {"empty blob", RegKind::kBinary, ""},
                        {"path", RegKind::kExpandSz, std::string("%HOME%\0", 7)},
                        {"short dword", RegKind::kDword, "\x01"},
                        {"odd kind", static_cast<RegKind>(0x1234), "xy"}}});
  std::string text = FormatHive(hive);
  for (char c : text)
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F))
        << "the hive text is plain ASCII: " << int(static_cast<unsigned char>(c));
  // Dword data is stored with the low byte first but written as a number: the bytes 78 56 34 12
  // appear as 12345678.
  EXPECT_NE(text.find("\"count\"=dword:12345678\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, 9), "REGEDIT4\n");

  RegHive back;
  std::string error;
  ASSERT_TRUE(ParseHive(text, &back, &error)) << error << "\n" << text;
  // This must be an ASSERT, because the loop indexes both hives with the same counters.
  ASSERT_EQ(back.keys.size(), hive.keys.size());
  for (std::size_t k = 0; k < hive.keys.size(); ++k) {
    EXPECT_EQ(back.keys[k].path, hive.keys[k].path);
    ASSERT_EQ(back.keys[k].values.size(), hive.keys[k].values.size());
    for (std::size_t v = 0; v < hive.keys[k].values.size(); ++v) {
      const RegValue& a = hive.keys[k].values[v];
      const RegValue& b = back.keys[k].values[v];
      EXPECT_EQ(b.name, a.name);
      EXPECT_EQ(b.kind, a.kind) << a.name;
      EXPECT_EQ(b.data, a.data) << a.name;
    }
  }
}

// The text mixes both kinds of line end, blanks around "=", hex digits in either case and a value
// continued on the next line. The backslash that ends the comment must not join the header to it,
// or key A would be lost.
TEST(RegistryHiveText, ReadsHandWrittenText) {
  const char* text =
      "REGEDIT4\r\n"
      "\r\n"
      "; a comment ending in a backslash \\\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n"
      "\"s\"=\"q\\\"b\\\\\\x41\\xff\"\r\n"
      "\"Bin\" = hex:01,02,\\\r\n"
      "  ab,CD\r\n"
      "@=dword:1\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B]\n"
      "\"e\"=hex(2):41,00\n"
      "[hkey_local_machine\\software\\a]\n"
      "\"bin\"=\"again\"\n";
  RegHive hive;
  std::string error;
  ASSERT_TRUE(ParseHive(text, &hive, &error)) << error;
  ASSERT_EQ(hive.keys.size(), 2u);  // the third section is key A again
  const auto& a = hive.keys[0].values;
  ASSERT_EQ(a.size(), 3u);
  // The file holds q\"b\\\x41\xff: the escaped quote and backslash become single characters, \x41
  // becomes "A" and \xff the byte FF.
  EXPECT_EQ(a[0].data, "q\"b\\A\xff");
  EXPECT_EQ(a[1].name, "Bin");  // the later line replaced the data, not the name
  // The repeated line replaces the kind as well as the data, so the earlier hex value is now a
  // string.
  EXPECT_EQ(a[1].kind, RegKind::kSz);
  EXPECT_EQ(a[1].data, "again");
  // The "@" line stands for the value with the empty name, and its dword:1 is widened to four
  // bytes with the low byte first.
  EXPECT_EQ(a[2].name, "");
  EXPECT_EQ(a[2].data, std::string("\x01\0\0\0", 4));
  ASSERT_EQ(hive.keys[1].values.size(), 1u);
  EXPECT_EQ(hive.keys[1].values[0].kind, RegKind::kExpandSz);
  EXPECT_EQ(hive.keys[1].values[0].data, std::string("A\0", 2));
}

TEST(RegistryHiveText, RejectsDamagedText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "line 1: not a REGEDIT4 file"},
      {"REGEDIT5\n", "line 1: not a REGEDIT4 file"},
      {"REGEDIT4\n\"a\"=\"b\"\n", "line 2: value outside a key"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n", "line 2: unterminated key name"},
      {"REGEDIT4\n[SOFTWARE\\A]\n", "line 2: bad key name"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\\\A]\n", "line 2: bad key name"},
      {"REGEDIT4\n[-HKEY_LOCAL_MACHINE\\A]\n", "line 2: bad key name"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"b\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"\\q\"\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"\\x4\"\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"b\" junk\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:123456789\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:1,,2\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:123\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex(x):12\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=-\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"\n", "line 3: missing '='"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\na=\"b\"\n", "line 3: bad value name"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:01,\\\n02,\\\n\"x\n",
       "line 3: bad value data"},
  };
  for (const Case& c : cases) {
    RegHive hive;
    std::string error;
    EXPECT_FALSE(ParseHive(c.text, &hive, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// A hand-edited hive is outside input: no mutation may crash the parser, and whatever parses
// must survive writing and reading back unchanged.
TEST(RegistryHiveText, MutatedTextNeverBreaksTheParser) {
  RegHive hive;
  hive.keys.push_back({"HKEY_LOCAL_MACHINE\\SOFTWARE\\A",
                       {{"s", RegKind::kSz, "x\\y\"z\x01\xff"},
                        {"d", RegKind::kDword, std::string("\x01\x02\x03\x04", 4)},
                        {"b", RegKind::kBinary, "\x10\x20"},
                        {"", RegKind::kExpandSz, "%X%"}}});
  // The hand-written value lands in key A, the last key in the text, and gives the mutations a
  // continuation line to damage.
  const std::string text = FormatHive(hive) + "\"m\"=hex:01,\\\n  02\n";
  // These characters carry meaning in the format, so edits tend to hit quoting, headers,
  // separators and continuations.
  const char alphabet[] = "\"\\[]=:,@;x(0aF\n\r\t -";
  std::uint32_t r = 12345;
  // The unsigned product wraps at 32 bits, so the sequence is the same on each run. The low 8 bits
  // are dropped because in a generator of this type they repeat after short cycles.
  auto next = [&r] { return r = r * 1103515245u + 12345u, r >> 8; };
  for (int round = 0; round < 5000; ++round) {
    std::string m = text;
    for (int edits = 1 + next() % 3; edits > 0; --edits) {
      std::size_t at = next() % m.size();
      switch (next() % 3) {
        case 0:
          m[at] = alphabet[next() % (sizeof alphabet - 1)];
          break;
        case 1:
          // erase stops at the end of the string, so a count that reaches beyond it does no harm.
          m.erase(at, 1 + next() % 4);
          break;
        default:
          m.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
      }
      // An erase can empty the text, and the next edit would then take a remainder by zero.
      if (m.empty()) m = "R";
    }
    RegHive parsed, again;
    std::string error;
    if (!ParseHive(m, &parsed, &error)) {
      // Even a refusal has to say where the trouble is.
      EXPECT_EQ(error.substr(0, 5), "line ") << m;
      continue;
    }
    // What was parsed is written out and read again, and the second writing must match the first.
    // Comparing texts covers names, kinds, data and order in one step.
    std::string out = FormatHive(parsed);
    ASSERT_TRUE(ParseHive(out, &again, &error)) << error << "\n" << m;
    EXPECT_EQ(FormatHive(again), out) << m;
  }
}

// Opening without create must leave the disk alone: not even the root directory may appear.
TEST_F(RegistryTest, FirstRunFindsNothingAndCreatesNothing) {
  RegKey key;
  EXPECT_EQ(key.Open(RegRoot::kLocalMachine, "\\SOFTWARE\\Zarvoke", false), RegStatus::kNotFound);
  EXPECT_FALSE(key.IsOpen());
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(RegistryTest, CreatesKeysAndKeepsValues) {
  {
    RegKey key;
    ASSERT_EQ(key.Open(RegRoot::kLocalMachine, "\\SOFTWARE\\Zarvoke\\IPv6Tunnel", true),
              RegStatus::kOk);
    // The root must be open to its owner alone and the hive readable and writable by its owner
    // alone, whatever the umask of the test run.
    EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(Hive()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(key.SetValue("text", RegKind::kSz, AllBytes(1)), RegStatus::kOk);
    EXPECT_EQ(key.SetValue("n", RegKind::kDword, std::string("\x05\0\0\0", 4)), RegStatus::kOk);
    // "TEXT" and "text" are one value: the data is replaced, while the name keeps the letters of
    // its first use, as the query further down confirms.
    EXPECT_EQ(key.SetValue("TEXT", RegKind::kSz, "second"), RegStatus::kOk);
    EXPECT_EQ(key.SetValue("empty", RegKind::kSz, ""), RegStatus::kOk);
  }
  // Parents are keys too; a key opens in any letter case; values too.
  RegKey parent;
  // The path works with or without a leading backslash, and the middle key exists though only the
  // deepest one was opened with create.
  EXPECT_EQ(parent.Open(RegRoot::kLocalMachine, "SOFTWARE\\zarvoke", false), RegStatus::kOk);
  RegKey other_root;
  // The same path under another root is a different key.
  EXPECT_EQ(other_root.Open(RegRoot::kCurrentUser, "SOFTWARE", false), RegStatus::kNotFound);

  RegKey key;
  ASSERT_EQ(key.Open(RegRoot::kLocalMachine, "\\software\\ZARVOKE\\ipv6tunnel", false),
            RegStatus::kOk);
  RegValue v;
  ASSERT_EQ(key.QueryValue("Text", &v), RegStatus::kOk);
  EXPECT_EQ(v.name, "text");
  EXPECT_EQ(v.kind, RegKind::kSz);
  EXPECT_EQ(v.data, "second");
  ASSERT_EQ(key.QueryValue("n", &v), RegStatus::kOk);
  EXPECT_EQ(v.kind, RegKind::kDword);
  ASSERT_EQ(key.QueryValue("empty", &v), RegStatus::kOk);
  EXPECT_EQ(v.data, "");
  EXPECT_EQ(key.QueryValue("missing", &v), RegStatus::kNotFound);

  std::string text = ReadFile(Hive());
  // The root gets no section of its own, but each level below it does.
  EXPECT_EQ(text.find("[HKEY_LOCAL_MACHINE]"), std::string::npos) << text;
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarvoke\\IPv6Tunnel]\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "registry.reg.tmp"));

  key.Close();
  // A closed key reports failure and not "not found", so callers can tell misuse from a missing
  // value.
  EXPECT_EQ(key.QueryValue("text", &v), RegStatus::kFailed);
  EXPECT_EQ(key.SetValue("text", RegKind::kSz, "x"), RegStatus::kFailed);
}

TEST_F(RegistryTest, RejectsBadKeyNames) {
  // These are an empty path part, a trailing backslash, and characters that would break the
  // one-line [path] header of the hive text. Create is asked for, so refusal is the only way not
  // to write them.
  for (const char* path : {"A\\\\B", "A\\", "A[1]", "A\nB"}) {
    RegKey key;
    EXPECT_EQ(key.Open(RegRoot::kLocalMachine, path, true), RegStatus::kFailed) << path;
  }
}

TEST_F(RegistryTest, DamagedHiveIsKeptBeforeItIsReplaced) {
  fs::create_directories(root_);
  const std::string damaged = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"pw\"=\"unterminated\n";
  WriteFile(Hive(), damaged);

  RegKey key;
  // Without create the damage is only reported: the file stays as it is and no copy is made.
  EXPECT_EQ(key.Open(RegRoot::kLocalMachine, "A", false), RegStatus::kDamaged);
  EXPECT_EQ(ReadFile(Hive()), damaged);
  EXPECT_FALSE(fs::exists(root_ / "registry.reg.damaged"));

  // With create a new hive takes the place of the damaged one, so the old bytes must first be
  // found in a copy.
  ASSERT_EQ(key.Open(RegRoot::kLocalMachine, "A", true), RegStatus::kOk);
  EXPECT_EQ(ReadFile(root_ / "registry.reg.damaged"), damaged);
  ASSERT_EQ(key.SetValue("pw", RegKind::kSz, "new"), RegStatus::kOk);

  // A second damaged hive does not replace the first copy.
  WriteFile(Hive(), "garbage");
  // The key is still open from before the file was spoilt. That the write notices this shows that
  // it looks at the file again and does not rely on what was read at opening.
  ASSERT_EQ(key.SetValue("pw", RegKind::kSz, "newer"), RegStatus::kOk);
  EXPECT_EQ(ReadFile(root_ / "registry.reg.damaged"), damaged);
  EXPECT_EQ(ReadFile(root_ / "registry.reg.damaged.1"), "garbage");
  RegHive hive;
  std::string error;
  EXPECT_TRUE(ParseHive(ReadFile(Hive()), &hive, &error)) << error;
}

TEST_F(RegistryTest, CrashBeforeReplaceLeavesOldHive) {
  {
    RegKey key;
    ASSERT_EQ(key.Open(RegRoot::kLocalMachine, "A", true), RegStatus::kOk);
    ASSERT_EQ(key.SetValue("v", RegKind::kSz, "old"), RegStatus::kOk);
  }
  const std::string before = ReadFile(Hive());

  std::string out = InChild(false, [] {
    // The hook is set inside the child, so it ends only that process and the parent can go on
    // writing. _exit leaves the hive and the temporary file just as they were at that moment.
    registry_testing::SetBeforeReplaceHook([] { _exit(0); });  // the writer dies here
    RegKey key;
    if (key.Open(RegRoot::kLocalMachine, "A", false) != RegStatus::kOk) return "open failed";
    key.SetValue("v", RegKind::kSz, "new");
    return "not killed";
  });
  // An empty result shows that the child got past opening and died inside SetValue, since either
  // return would have sent a text.
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadFile(Hive()), before);
  EXPECT_TRUE(fs::exists(root_ / "registry.reg.tmp"));  // the dead writer's temp file

  RegKey key;
  ASSERT_EQ(key.Open(RegRoot::kLocalMachine, "A", false), RegStatus::kOk);
  RegValue v;
  ASSERT_EQ(key.QueryValue("v", &v), RegStatus::kOk);
  EXPECT_EQ(v.data, "old");
  // The leftover temporary file must not block the next writer, and it is gone once that write has
  // succeeded.
  ASSERT_EQ(key.SetValue("v", RegKind::kSz, "newer"), RegStatus::kOk);
  EXPECT_FALSE(fs::exists(root_ / "registry.reg.tmp"));
}

// Four processes write ten values each to one key, and all 40 must be there at the end. A writer
// that put back the hive as it stood when its key was opened would wipe out what the others had
// added since.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  {
    RegKey key;
    // The key is made before the fork because the children open it without create.
    ASSERT_EQ(key.Open(RegRoot::kLocalMachine, "A", true), RegStatus::kOk);
  }
  constexpr int kWriters = 4, kValues = 10;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      RegKey key;
      if (key.Open(RegRoot::kLocalMachine, "A", false) != RegStatus::kOk) _exit(1);
      for (int i = 0; i < kValues; ++i) {
        std::string name = "w" + std::to_string(w) + "." + std::to_string(i);
        if (key.SetValue(name, RegKind::kSz, name) != RegStatus::kOk) _exit(1);
      }
      // The child must leave here, or it would run on through the loop and fork writers of its
      // own.
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegKey key;
  ASSERT_EQ(key.Open(RegRoot::kLocalMachine, "A", false), RegStatus::kOk);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValues; ++i) {
      RegValue v;
      std::string name = "w" + std::to_string(w) + "." + std::to_string(i);
      EXPECT_EQ(key.QueryValue(name, &v), RegStatus::kOk) << name;
    }
  }
}

// Without the rights to read and write the hive, keys do not open for full access.
TEST_F(RegistryTest, NoRightsRefusesFullAccess) {
  {
    RegKey key;
    ASSERT_EQ(key.Open(RegRoot::kLocalMachine, "A", true), RegStatus::kOk);
    ASSERT_EQ(key.SetValue("v", RegKind::kSz, "x"), RegStatus::kOk);
  }
  const std::string before = ReadFile(Hive());
  // The same rights for owner, group and others: the child is the owner, or 'nobody' as root.
  auto all = [](fs::perms p) {
    // Copies the owner's bits down to group and others: 0600 becomes 0666 and 0500 becomes 0555.
    // Run as root, the child is 'nobody' and is judged by the bits for others.
    auto bits = static_cast<unsigned>(p);
    return static_cast<fs::perms>(bits | bits >> 3 | bits >> 6);
  };
  const fs::perms r = fs::perms::owner_read, rw = r | fs::perms::owner_write,
                  rx = r | fs::perms::owner_exec, rwx = fs::perms::owner_all;
  // A read-only directory refuses access even when the hive itself is writable, since no temporary
  // file can be made beside it. A read-only hive refuses too, although a writable directory would
  // allow replacing it.
  struct Case {
    const char* name;
    fs::perms dir, hive;
    const char* expect;
  } cases[] = {
      {"full rights", all(rwx), all(rw), "ok ok "},
      {"directory closed", fs::perms::none, all(rw), "denied denied "},
      {"directory read-only", all(rx), all(rw), "denied denied "},
      {"hive unreadable", all(rwx), fs::perms::none, "denied denied "},
      {"hive read-only", all(rwx), all(r), "denied denied "},
  };
  bool root = geteuid() == 0;
  for (const Case& c : cases) {
    // The hive's mode is set before the directory's, because a closed directory would keep a user
    // other than root from reaching the hive.
    fs::permissions(Hive(), c.hive);
    fs::permissions(root_, c.dir);
    std::string out = InChild(true, [] {
      std::string result;
      // Create must not help: a hive that cannot be read is not to be taken for a missing one and
      // replaced.
      for (bool create : {false, true}) {
        RegKey key;
        RegStatus st = key.Open(RegRoot::kLocalMachine, "A", create);
        result += st == RegStatus::kOk             ? "ok "
                  : st == RegStatus::kAccessDenied ? "denied "
                                                   : "other ";
      }
      return result;
    });
    // Access comes back in the reverse order, directory first, so that the hive can be reached
    // again and read below.
    fs::permissions(root_, fs::perms::owner_all);
    fs::permissions(Hive(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(out, c.expect) << c.name << (root ? " (as nobody)" : "");
    EXPECT_EQ(ReadFile(Hive()), before) << c.name;
  }
}

TEST_F(RegistryTest, PlatformRootFollowsEnvironment) {
  EXPECT_EQ(PlatformRoot(), root_.string());
  EXPECT_EQ(HivePath(), (root_ / "registry.reg").string());
  // With the variable gone the built-in defaults apply; TearDown puts back the value from before
  // the test.
  unsetenv("V6TUNNEL_ROOT");
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  if (geteuid() == 0) {
    // Root gets a fixed system directory whatever HOME says, while other users get one below their
    // home.
    EXPECT_EQ(PlatformRoot(), "/var/lib/v6tunnel");
  } else if (!home.empty()) {
    EXPECT_EQ(PlatformRoot(), home + "/.local/state/v6tunnel");
  }
}

}  // namespace
}  // namespace v6tunnel::platform
