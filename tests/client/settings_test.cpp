/*
 * Checks how the three connection fields and four further settings are saved to and loaded from
 * the registry, which here is a file below the directory named by V6TUNNEL_ROOT. The fixture
 * points that variable at a new temporary place before a test touches the registry and puts the
 * old value back afterwards. Tests go through the settings functions on one side and straight to
 * the registry on the other, either to inspect the stored form or to plant values that a save
 * would not write. Failed loads are turned into text, so the message and the partly filled fields
 * can be checked together.
 */
#include "client/settings.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "crypto/encrypt.h"
#include "platform/registry.h"

namespace v6tunnel {
namespace {

namespace fs = std::filesystem;
using platform::RegKey;
using platform::RegKind;
using platform::RegRoot;
using platform::RegStatus;
using platform::RegValue;

// Has to be the key that the settings functions use, because the helpers below open it directly.
constexpr char kKey[] = "\\SOFTWARE\\Zarvoke\\IPv6Tunnel";

// Read in binary so that contents compare byte for byte. A file that cannot be opened gives an
// empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh platform root in a temporary directory, named by V6TUNNEL_ROOT.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/v6set.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // mkdtemp gives access to the owner only. Others may pass through here, so that a child
    // running as another user is stopped by root_ itself and not one level above.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // Only named, not created: the first-run test relies on its absence.
    root_ = base_ / "root";
    if (const char* old = std::getenv("V6TUNNEL_ROOT")) saved_ = old;
    setenv("V6TUNNEL_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("V6TUNNEL_ROOT", saved_->c_str(), 1);
    else
      unsetenv("V6TUNNEL_ROOT");
    std::error_code ec;
    // One test takes rights away from root_, and without them its contents could not be deleted.
    // The error-code forms do not throw, so a root_ that was never created does no harm.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
  // caller gets whatever is in v.
  RegValue Stored(const char* name) {
    RegKey key;
    RegValue v;
    EXPECT_EQ(key.Open(RegRoot::kLocalMachine, kKey, false), RegStatus::kOk);
    EXPECT_EQ(key.QueryValue(name, &v), RegStatus::kOk) << name;
    return v;
  }
  void Store(const char* name, RegKind kind, std::string_view data) {
    RegKey key;
    // Some tests plant values before any save, so this open has to work when the key does not
    // exist yet.
    ASSERT_EQ(key.Open(RegRoot::kLocalMachine, kKey, true), RegStatus::kOk);
    ASSERT_EQ(key.SetValue(name, kind, data), RegStatus::kOk);
  }

  fs::path base_, root_;
  std::optional<std::string> saved_;
};

// An empty result means that nothing was thrown. After an error, f keeps the fields read up to
// that point.
std::string LoadError(SettingsFields& f) {
  try {
    LoadSettings(f);
  } catch (const SettingsError& e) {
    return e.what();
  }
  return "";
}

TEST_F(SettingsTest, FirstRunLoadsEmptyFieldsSilently) {
  SettingsFields f;
  EXPECT_EQ(LoadError(f), "");
  EXPECT_EQ(f.tunnelServer, "");
  EXPECT_EQ(f.username, "");
  EXPECT_EQ(f.password, "");
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(SettingsTest, SavedFieldsComeBack) {
  std::string every;
  // Gives 123 different bytes, none of them zero: even b stays as it is and odd b moves up by 132,
  // so 1 becomes 133, 2 stays 2 and 123 becomes 255. Quotes, backslashes and control characters
  // are among them.
  for (int b = 1; b <= 123; ++b) every.push_back(static_cast<char>(b + 132 * (b % 2)));
  struct Case {
    std::string server, user, password, loaded_password;
  } cases[] = {
      {"tunnel.example.net", "alice", "s3cret", "s3cret"},
      {"", "", "", ""},
      {"host\xE9", "us\"er\\\n", every, every},
      {"h", "u", std::string(200, 'p'), std::string(123, 'p')},  // cut by the scrambler
  };
  for (const Case& c : cases) {
    SaveSettings({ShortString(c.server), ShortString(c.user), ShortString(c.password)});
    RegValue server = Stored("tunnel-server"), user = Stored("username"), pw = Stored("password");
    EXPECT_EQ(server.kind, RegKind::kSz);
    EXPECT_EQ(server.data, c.server);  // no terminating zero
    EXPECT_EQ(user.data, c.user);
    EXPECT_EQ(pw.kind, RegKind::kSz);
    // The stored text is 8 characters plus two for each password byte, at most 255. With 123 bytes
    // it has 254 and fits. With 200 it would need 408; after the cut, 247 characters follow the
    // first 8, enough for 123 whole pairs, which is why 123 bytes come back.
    EXPECT_EQ(pw.data.size(), std::min<std::size_t>(255, 8 + 2 * c.password.size()));
    EXPECT_EQ(pw.data.find_first_not_of("0123456789ABCDEF"), std::string::npos) << pw.data;
    // An empty password has an empty prefix, which find reports at position 0, hence the two
    // expected results.
    EXPECT_EQ(ReadFile(root_ / "registry.reg").find(c.password.substr(0, 6)),
              c.password.empty() ? 0 : std::string::npos)
        << "the password is never stored as typed";

    SettingsFields f;
    EXPECT_EQ(LoadError(f), "");
    EXPECT_EQ(f.tunnelServer, c.server);
    EXPECT_EQ(f.username, c.user);
    EXPECT_EQ(f.password, c.loaded_password);
  }
}

TEST_F(SettingsTest, EverySaveScramblesAfresh) {
  SaveSettings({"h", "u", "same"});
  std::string first = Stored("password").data;
  SaveSettings({"h", "u", "same"});
  // Equal passwords must not give equal stored texts; the seed in the first eight characters
  // changes with each save.
  EXPECT_NE(Stored("password").data, first);
}

TEST_F(SettingsTest, ReadsValuesWrittenByOthers) {
  // Texts end at their first zero byte; an expandable string is a string; a hand-edited
  // password in lower case or with stray characters loads without a message.
  std::string scrambled = Scramble("pass").str();
  std::string lower;
  for (char c : scrambled) lower.push_back(static_cast<char>(std::tolower(c)));
  // The length is given because a string built from the literal alone would end at the zero: 6 + 1
  // + 4 = 11 bytes.
  Store("tunnel-server", RegKind::kSz, std::string("server\0junk", 11));
  Store("username", RegKind::kExpandSz, std::string("bob\0", 4));
  Store("password", RegKind::kSz, lower);
  SettingsFields f;
  EXPECT_EQ(LoadError(f), "");
  EXPECT_EQ(f.tunnelServer, "server");
  EXPECT_EQ(f.username, "bob");
  EXPECT_EQ(f.password, "pass");

  Store("password", RegKind::kSz, "not hex!");
  EXPECT_EQ(LoadError(f), "");
  // f still held "pass" from the load before, so this also shows that the old password is
  // overwritten.
  EXPECT_EQ(f.password.size(), 0u);  // eight characters make only the seed
}

// "transport", "datapath", "tls" and "tls-pin" sit beside the three values: each read on its own,
// never written by a save, and its kind checked as theirs.
TEST_F(SettingsTest, ValuesBesideTheThree) {
  const struct {
    const char* name;
    ShortString (*load)();
    const char* value;
  } cases[] = {{"transport", LoadTransportSetting, "udp"},
               {"datapath", LoadDatapathSetting, "user"},
               {"tls", LoadTlsSetting, "required"},
               {"tls-pin", LoadTlsPinSetting, "sha256:00ff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.load(), "") << "no value";
    SaveSettings({"server", "user", "pw"});
    EXPECT_EQ(c.load(), "") << "a save does not write it";
    Store(c.name, RegKind::kSz, c.value);
    EXPECT_EQ(c.load(), c.value);
    SaveSettings({"other", "user", "pw"});
    EXPECT_EQ(c.load(), c.value) << "a save keeps it";
    SettingsFields f;
    EXPECT_EQ(LoadError(f), "");
    EXPECT_EQ(f.tunnelServer, "other");
    Store(c.name, RegKind::kDword, std::string("\x01\0\0\0", 4));
    EXPECT_THROW(c.load(), SettingsError);
    // The value of the wrong kind is still stored here, but loading the three fields does not look
    // at it.
    EXPECT_EQ(LoadError(f), "") << "the three still load";
  }
}

TEST_F(SettingsTest, ValueOfAnotherKindStopsTheLoad) {
  struct Case {
    const char* name;
    RegKind kind;
    std::string data;
  } cases[] = {
      {"username", RegKind::kDword, std::string("\x01\0\0\0", 4)},
      {"username", RegKind::kBinary, "bob"},
      {"tunnel-server", RegKind::kMultiSz, std::string("a\0\0", 3)},
      {"password", RegKind::kDword, std::string("\0\0\0\0", 4)},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Removes what the row before planted, so that the only value of a wrong kind is this row's.
    fs::remove_all(root_, ec);
    SaveSettings({"server", "user", "pw"});
    Store(c.name, c.kind, c.data);
    SettingsFields f;
    EXPECT_EQ(LoadError(f), std::string("Invalid data type for '") + c.name + "'");
    // Fields before the failing value are filled; the ones after stay empty.
    std::string name = c.name;
    // The load order is tunnel-server, username, password. A bad username therefore leaves the
    // server filled and the password empty, and a bad tunnel-server leaves all three empty.
    EXPECT_EQ(f.tunnelServer, name == "tunnel-server" ? "" : "server");
    EXPECT_EQ(f.username, name == "password" ? "user" : "");
    EXPECT_EQ(f.password, "");
  }
}

TEST_F(SettingsTest, DamagedHiveLoadsEmptyAndIsKeptAtSave) {
  fs::create_directories(root_);
  // The key line lacks its closing bracket. The temporary stream is closed at the end of this
  // statement, so the text is on disk before the load.
  std::ofstream(root_ / "registry.reg") << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\n";
  SettingsFields f;
  EXPECT_EQ(LoadError(f), "");
  EXPECT_EQ(f.tunnelServer, "");
  SaveSettings({"server", "user", "pw"});
  EXPECT_TRUE(fs::exists(root_ / "registry.reg.damaged"));
  EXPECT_EQ(LoadError(f), "");
  EXPECT_EQ(f.tunnelServer, "server");
  EXPECT_EQ(f.password, "pw");
}

// A user without the right to open the key for full access: empty fields at load, and every
// save fails on the first value. Root ignores file modes, so the child drops to 'nobody'.
TEST_F(SettingsTest, NoRightsLoadEmptyAndSaveFails) {
  SaveSettings({"server", "user", "pw"});
  const std::string before = ReadFile(root_ / "registry.reg");
  fs::permissions(root_ / "registry.reg", fs::perms::owner_read | fs::perms::owner_write);
  // The owner loses the write right on the directory too, so a child that was not started as root
  // and keeps its user cannot create files there either.
  fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);  // others: nothing

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A failed gtest check in the child would be recorded only in the child's copy of memory, so it
  // sends its findings through the pipe as text and the parent compares them.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // Groups go first and the user last, since after setuid the process may no longer change its
    // groups. If a step fails, the text sent makes the comparison in the parent fail.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      out = "cannot drop privileges";
    } else {
      SettingsFields f;
      out = "load[" + LoadError(f) + "] fields[" + f.tunnelServer.str() + f.username.str() +
            f.password.str() + "]";
      // Tries twice, to show that the first failure leaves nothing behind that lets a second save
      // through.
      for (int i = 0; i < 2; ++i) {
        try {
          SaveSettings({"other", "x", "y"});
          out += " saved";
        } catch (const SettingsError& e) {
          out += std::string(" save[") + e.what() + "]";
        }
      }
    }
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    // _exit ends the child on the spot; returning from here would run TearDown in it and delete
    // the directory the parent still uses.
    _exit(0);
  }
  // While the parent holds its own write end open, read never reports the end and the loop below
  // would not finish.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::permissions(root_, fs::perms::owner_all);

  EXPECT_EQ(out,
            "load[] fields[] save[Failed to set data for 'tunnel-server'] "
            "save[Failed to set data for 'tunnel-server']");
  // The refused saves must leave the stored file as it was, byte for byte.
  EXPECT_EQ(ReadFile(root_ / "registry.reg"), before);
}

}  // namespace
}  // namespace v6tunnel
