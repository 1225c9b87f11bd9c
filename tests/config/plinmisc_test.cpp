/*
 * Checks where the configuration file is looked for, how a value is read from it or replaced by a
 * fallback, and how a change to it is noticed. Most tests use the fixture: it redirects the
 * program path to a temporary directory, WriteConfig puts plindor.ini there, and the functions
 * under test find the file through that path. The caller holds the ConfigStamp that
 * ConfigFileChanged compares and updates from call to call.
 */
#include "config/plinmisc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/config_fixture.h"

namespace v6tunnel {
namespace {

namespace fs = std::filesystem;
using ConfigFile = testing::ProgramInTempDir;

TEST(ConfigPath, LiesBesideTheProgram) {
  // No fixture here, so the test runs the start-up calls itself and sees the path of the real
  // program.
  InitWinDosEx();
  InitPlinMisc();
  EXPECT_EQ(ConfigPath(), ExtractDirectory(ProgramPath()) + "plindor.ini");
  EXPECT_EQ(ExtractDirectory(ConfigPath()), ExtractDirectory(ProgramPath()));
}

TEST_F(ConfigFile, PathFollowsTheProgramDirectory) {
  EXPECT_EQ(ConfigPath().view(), dir_ / "plindor.ini");

  // An empty program path has an empty directory, which leaves the bare file name.
  config_testing::UseProgramPath("");
  EXPECT_EQ(ConfigPath(), "plindor.ini");

  // Cut at 255 bytes, never longer.
  std::string deep = "/" + std::string(250, 'd') + "/client";
  // The directory takes 1 + 250 + 1 = 252 bytes, so just "pli" of the file name fits within 255.
  config_testing::UseProgramPath(ShortString(deep));
  EXPECT_EQ(ConfigPath().size(), 255u);
  EXPECT_EQ(ConfigPath().view(), ("/" + std::string(250, 'd') + "/plindor.ini").substr(0, 255));
}

TEST_F(ConfigFile, ReadConfigStringValuesAndDefaults) {
  std::string v300(300, 'v');
  WriteConfig(
      "[syslog]\nhost = 127.0.0.2\n[RADIUS]\nServers=127.0.0.2 127.0.0.3\nsecret=\"s e\"\n"
      "long=" +
      v300 + "\nexact=" + std::string(255, 'e'));
  // Section and key match without regard to case, quotes around a value are dropped, and a
  // 300-byte value comes back as its first 255 bytes.
  const struct {
    const char* section;
    const char* key;
    const char* fallback;
    std::string want;
  } cases[] = {
      {"syslog", "host", "127.0.0.1", "127.0.0.2"},
      {"radius", "servers", "0.0.0.0", "127.0.0.2 127.0.0.3"},
      {"radius", "secret", "", "s e"},
      {"radius", "long", "", std::string(255, 'v')},
      {"radius", "exact", "", std::string(255, 'e')},
      {"radius", "missing", "dflt", "dflt"},
      {"tunnel", "host", "0.0.0.0", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadConfigString(c.section, c.key, c.fallback).view(), c.want)
        << c.section << "/" << c.key;
  }
}

TEST_F(ConfigFile, ReadConfigStringStopsAtZeroBytes) {
  // The explicit length 20 keeps the zero byte and what follows it in the file.
  WriteConfig(std::string("[syslog]\nhost=1.2\0x\n", 20));
  EXPECT_EQ(ReadConfigString("syslog", "host", "d"), "1.2");
  // Arguments go to the file reader as zero-terminated copies.
  EXPECT_EQ(ReadConfigString(ShortString(std::string_view("syslog\0x", 8)), "host", "d"), "1.2");
  EXPECT_EQ(ReadConfigString("none", "host", ShortString(std::string_view("ab\0c", 4))), "ab");
}

TEST_F(ConfigFile, BadFilesGiveTheDefaults) {
  // None of these texts holds a complete host entry under [syslog], so the fallback must come back
  // each time.
  const std::string cases[] = {
      std::string("\x00\x01\xff\xfe[syslog\x80\nhost\x01=\n", 18),
      std::string(100000, 'x'),
      "[syslog]",
      "[radius]\nservers=127.0.0.2\n",
      "",
  };
  for (const std::string& text : cases) {
    WriteConfig(text);
    EXPECT_EQ(ReadConfigString("syslog", "host", "127.0.0.1"), "127.0.0.1") << text.size();
  }
  fs::remove(dir_ / "plindor.ini");
  EXPECT_EQ(ReadConfigString("radius", "servers", "0.0.0.0"), "0.0.0.0");
}

TEST_F(ConfigFile, ChangedSequence) {
  ConfigStamp stamp = 0;
  // While the file is missing: true on every call, stamp untouched.
  EXPECT_TRUE(ConfigFileChanged(stamp));
  EXPECT_TRUE(ConfigFileChanged(stamp));
  EXPECT_EQ(stamp, 0u);

  WriteConfig("[radius]\nservers=127.0.0.2\n");
  EXPECT_TRUE(ConfigFileChanged(stamp));
  EXPECT_NE(stamp, 0u);
  EXPECT_FALSE(ConfigFileChanged(stamp));
  EXPECT_FALSE(ConfigFileChanged(stamp));

  // Saved anew within the same second: the nanoseconds tell.
  std::string ini = dir_ / "plindor.ini";
  auto before = fs::last_write_time(ini);
  WriteConfig("[radius]\nservers=127.0.0.3\n");
  // Setting the time by hand makes the difference exactly one nanosecond, whatever the clock's
  // resolution.
  fs::last_write_time(ini, before + std::chrono::nanoseconds(1));
  EXPECT_TRUE(ConfigFileChanged(stamp));
  EXPECT_FALSE(ConfigFileChanged(stamp));

  // A time set back also counts as a change.
  fs::last_write_time(ini, before);
  EXPECT_TRUE(ConfigFileChanged(stamp));

  // A removed file reports a change at each call but leaves the stamp of the last file seen.
  ConfigStamp kept = stamp;
  fs::remove(ini);
  EXPECT_TRUE(ConfigFileChanged(stamp));
  EXPECT_TRUE(ConfigFileChanged(stamp));
  EXPECT_EQ(stamp, kept);
}

TEST_F(ConfigFile, ChangedOnFirstCallEvenForAFileDatedZero) {
  WriteConfig("[syslog]\n");
  // The system clock's epoch could yield a stamp equal to the initial 0, and the file would then
  // pass as already seen.
  fs::last_write_time(dir_ / "plindor.ini",
                      std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point{}));
  ConfigStamp stamp = 0;
  EXPECT_TRUE(ConfigFileChanged(stamp));
  EXPECT_FALSE(ConfigFileChanged(stamp));
}

}  // namespace
}  // namespace v6tunnel
