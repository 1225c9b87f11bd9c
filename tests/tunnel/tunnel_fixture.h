// Tunnel object tests: a fresh simulated stack selected, the log switched on and its lines
// received from the real syslog sender on a loopback collector.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/SimulatedStack.h"
#include "tunnel/syslog_collector.h"
#include "tunnel/tunnel_serv2.h"
#include "util/addrtext.h"

namespace v6tunnel::testing {

IPv6Address V6(const char* text);
IPv4Value V4(const char* text);

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The tunnel log lines sent since the last call, without the tag; waits for a marker line,
  // so it never depends on timing.
  std::vector<std::string> Lines();
  // The operations of the recorded calls since the last ClearCalls.
  std::vector<StackOp> Ops() const;

  SimulatedStack stack_;
  SyslogCollector collector_;
};

}  // namespace v6tunnel::testing
