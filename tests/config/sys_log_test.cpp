/*
 * Checks which address syslog messages go to and which bytes arrive there. The host travels from
 * plindor.ini through ReloadHost to SyslogHost, and SendSyslog then sends a real UDP datagram that
 * a SyslogCollector on a loopback address picks up. Host and port are shared by the whole process
 * and outlive a test, so a test writes the file, reloads the host and sets the port before it
 * sends, and the fixture resets them afterwards.
 */
#include "config/sys_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config/config_fixture.h"
#include "config/syslog_collector.h"

namespace v6tunnel {
namespace {

using testing::SyslogCollector;

// Expected at the start of each datagram, and also the filter by which a collector skips datagrams
// from others. It stays the same although the fixture redirects the program path to "client".
const std::string kTag = "config_tests ";

class SysLog : public testing::ProgramInTempDir {
 protected:
  void TearDown() override {
    // Port 0 selects the standard port 514 again.
    sys_log_testing::SetPort(0);
    sys_log_testing::ReloadHost();  // plindor.ini beside the real program again
    ProgramInTempDir::TearDown();
    // A reload reads from the program path of the moment, so this one has to follow the base
    // TearDown that restores the path.
    sys_log_testing::ReloadHost();
  }
};

TEST(SysLogStartUp, RunsTheEarlierStartUpsFirst) {
  // Nothing else is started here: InitSysLog alone has to make the program path and the
  // configuration path available.
  InitSysLog();
  ASSERT_FALSE(ProgramPath().empty());
  EXPECT_EQ(ConfigPath(), ExtractDirectory(ProgramPath()) + "plindor.ini");
}

TEST_F(SysLog, HostFromTheConfigurationFile) {
  const struct {
    const char* what;
    std::string ini;  // empty: no file
    const char* want;
  } cases[] = {
      {"no file", "", "127.0.0.1"},
      {"no section", "[radius]\nhost=127.0.0.9\n", "127.0.0.1"},
      {"no key", "[syslog]\nport=515\n", "127.0.0.1"},
      {"dotted host", "[Syslog]\nHost = 127.0.0.2\n", "127.0.0.2"},
      {"quoted host", "[syslog]\nhost=\"127.0.0.3\"\n", "127.0.0.3"},
      {"host name", "[syslog]\nhost=collector.example\n", "0.0.0.0"},
      {"empty host", "[syslog]\nhost=\n", "0.0.0.0"},
      {"binary", std::string("[syslog]\nhost=\xff\x01\0", 17), "0.0.0.0"},
  };
  for (const auto& c : cases) {
    if (c.ini.empty())
      std::filesystem::remove(dir_ / "plindor.ini");
    else
      WriteConfig(c.ini);
    sys_log_testing::ReloadHost();
    EXPECT_EQ(IPv4ToText(SyslogHost()), c.want) << c.what;
  }
}

TEST_F(SysLog, HostIsReadOnceAtStartUp) {
  WriteConfig("[syslog]\nhost=127.0.0.2\n");
  sys_log_testing::ReloadHost();
  // The file changes after the host was read; InitSysLog must keep the value it already has.
  WriteConfig("[syslog]\nhost=127.0.0.3\n");
  InitSysLog();
  EXPECT_EQ(IPv4ToText(SyslogHost()), "127.0.0.2");
}

TEST_F(SysLog, DatagramsReachTheCollector) {
  SyslogCollector collector;
  ASSERT_TRUE(collector.ok()) << "bind failed: " << collector.error();
  sys_log_testing::SetPort(collector.port());
  sys_log_testing::ReloadHost();  // no plindor.ini: 127.0.0.1

  // The limit of 255 bytes covers tag and text together: the tag takes 13, so 242 of the 255 x's
  // arrive. Control bytes and line ends pass unchanged.
  const struct {
    std::string text, want;
  } cases[] = {
      {"closing down tunnel server.", kTag + "closing down tunnel server."},
      {"", kTag},
      {std::string(255, 'x'), kTag + std::string(255 - kTag.size(), 'x')},
      {std::string("\x01\xff\r\n", 4), kTag + std::string("\x01\xff\r\n", 4)},
  };
  for (const auto& c : cases) {
    SendSyslog(ShortString(c.text));
    auto got = collector.Next(kTag);
    ASSERT_TRUE(got.has_value()) << c.text.size();
    EXPECT_EQ(*got, c.want);
    EXPECT_LE(got->size(), 255u);
  }
}

TEST_F(SysLog, HostFromFileOnAnotherLoopbackAddress) {
  SyslogCollector collector("127.0.0.2");
  ASSERT_TRUE(collector.ok()) << "bind failed: " << collector.error();
  WriteConfig("[syslog]\nhost=127.0.0.2\n");
  sys_log_testing::ReloadHost();
  sys_log_testing::SetPort(collector.port());
  SendSyslog("to the configured host");
  EXPECT_EQ(collector.Next(kTag), kTag + "to the configured host");
}

TEST_F(SysLog, FailuresAreSilent) {
  // Held for the socket library it starts; no datagram is read from it.
  SyslogCollector keeps_the_library_started;
  WriteConfig("[syslog]\nhost=collector.example\n");
  sys_log_testing::ReloadHost();
  EXPECT_EQ(SyslogHost(), 0u);
  // A port where nobody listens: Linux hands datagrams for 0.0.0.0 to this host, where the
  // port-514 test of a parallel run may be listening.
  sys_log_testing::SetPort(9);
  // Addressed to 0.0.0.0; whatever the system makes of it, the call returns.
  SendSyslog("to nowhere");
  // Sets the address directly, without the file.
  sys_log_testing::SetHost(TextToIPv4("127.0.0.1"));
  for (int i = 0; i < 3; ++i) SendSyslog("unheard");
}

// Port 514 itself, as a real collector sees it; every check in one test so that no two
// processes bind the port at once.
TEST_F(SysLog, RealCollectorOnPort514) {
  if (geteuid() != 0) GTEST_SKIP() << "binding UDP port 514 needs root";
  SyslogCollector on_1("127.0.0.1", 514);
  if (!on_1.ok()) GTEST_SKIP() << "port 514 on 127.0.0.1 is taken (error " << on_1.error() << ")";
  // Both collectors share the port and differ in address, so the one that receives a message shows
  // which host was used.
  SyslogCollector on_2("127.0.0.2", 514);
  if (!on_2.ok()) GTEST_SKIP() << "port 514 on 127.0.0.2 is taken (error " << on_2.error() << ")";
  sys_log_testing::SetPort(0);

  sys_log_testing::ReloadHost();  // no plindor.ini
  SendSyslog("");
  EXPECT_EQ(on_1.Next(kTag), kTag);
  // ShortString first cuts the text to 255 bytes, then the tag leaves room for 242 of them.
  SendSyslog(ShortString(std::string(300, 'y')));
  EXPECT_EQ(on_1.Next(kTag), kTag + std::string(255 - kTag.size(), 'y'));

  WriteConfig("[syslog]\nhost=127.0.0.2\n");
  sys_log_testing::ReloadHost();
  SendSyslog("configured");
  EXPECT_EQ(on_2.Next(kTag), kTag + "configured");

  WriteConfig("[syslog]\nhost=collector.example\n");
  sys_log_testing::ReloadHost();
  SendSyslog("host name");  // to 0.0.0.0; nothing to check but that it returns
}

}  // namespace
}  // namespace v6tunnel
