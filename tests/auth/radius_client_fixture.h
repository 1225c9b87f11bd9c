// A test fixture for the RADIUS client: the program (and so plindor.ini) in a temporary
// directory, a syslog collector on loopback, the socket library started, the client's module
// state back at its start values with short time-outs, and fake servers on demand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/radius_fake_fixture.h"
#include "config/syslog_collector.h"
#include "platform/temp_dir.h"
#include "util/short_string.h"

namespace v6tunnel::testing {

class RadiusClientTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes plindor.ini with a last-write time that differs from every earlier one.
  void WriteConfig(const std::string& text);
  void RemoveConfig();
  // A [radius] section naming the servers and the secret.
  void UseServers(const FakeRadiusServers& servers, const std::string& secret);
  // Fake servers on 127.0.0.2 ...; the client is pointed at their port.
  FakeRadiusServers& StartServers(int count, const std::string& secret);

  // The log lines that arrive within `seconds` (text after the program's name).
  std::vector<std::string> LogLines(std::size_t atMost, int seconds = 2);
  // Open descriptors of the process.
  static int OpenDescriptors();

  TempDir dir_;
  SyslogCollector collector_;
  std::unique_ptr<FakeRadiusServers> servers_;

 private:
  ShortString savedProgram_;
  int writes_ = 0;
  bool started_ = false;
};

}  // namespace v6tunnel::testing
