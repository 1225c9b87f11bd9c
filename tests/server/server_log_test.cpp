// The server's standard-error lines: levels, the journal's prefixes, and failed tunnel steps
// told as readable text beside the tunnel object's own syslog lines.
#include "server/server_log.h"

#include <cerrno>
#include <regex>

#include "server/server_fixture.h"
#include "tunnel/WinsockExt.h"

namespace v6tunnel::testing {
namespace {

// The last argument picks the form. True gives the "<n>" prefix with the syslog priority, from 3
// for an error to 6 for info; false gives a UTC time and the level's name.
TEST(ServerLogLine, JournalPrefixOrTimestampAndLevel) {
  EXPECT_EQ(StderrLine(LogLevel::Error, "cannot listen", true), "<3>cannot listen\n");
  EXPECT_EQ(StderrLine(LogLevel::Warning, "w", true), "<4>w\n");
  EXPECT_EQ(StderrLine(LogLevel::Notice, "n", true), "<5>n\n");
  EXPECT_EQ(StderrLine(LogLevel::Info, "listening", true), "<6>listening\n");
  // The pattern has to cover the whole string, newline included, so a missing millisecond digit,
  // an extra space or a second newline fails the match.
  const std::regex stamped(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z v6tunneld: (error|warning|notice|info): x\n)");
  for (LogLevel level : {LogLevel::Error, LogLevel::Warning, LogLevel::Notice, LogLevel::Info})
    EXPECT_TRUE(std::regex_match(StderrLine(level, "x", false), stamped))
        << StderrLine(level, "x", false);
}

// The argument is a step's result as a negated errno. A value that negates to no known errno, zero
// included, is shown as the plain number with its sign, so the line still says what came back.
TEST(ServerLogLine, StepErrorsReadAsTheSystemsText) {
  EXPECT_EQ(StepErrorText(-EPERM), "Operation not permitted");
  EXPECT_EQ(StepErrorText(-ENODEV), "No such device");
  EXPECT_EQ(StepErrorText(0), "error 0");            // a route that was not added
  EXPECT_EQ(StepErrorText(-70000), "error -70000");  // not an errno
}

class ServerStepLogTest : public ServerTest {
 protected:
  // The log holds a pointer to captured_, which dies with the fixture, so it is detached here. The
  // stderr switch outlives the test as well and is turned off for the tests that follow.
  void TearDown() override {
    server_log_testing::CaptureStderr(nullptr);
    server_log_testing::SetStderr(false);
    ServerTest::TearDown();
  }
  std::string captured_;
};

TEST_F(ServerStepLogTest, FailedStepsAreToldOnStderrBesideTheSyslogLines) {
  struct Case {
    StackOp op;
    std::int32_t result;
    const char* line;
  };
  const Case cases[] = {
      {StackOp::SetInterfaceSettings, -EPERM,
       "tunnel for alice: setting the MTU failed: Operation not permitted"},
      {StackOp::SetV4Tunnel, -EADDRNOTAVAIL,
       "tunnel for alice: setting the IPv4 ends failed: Cannot assign requested address"},
      {StackOp::AddInterface, -EACCES,
       "tunnel for alice: creating the interface failed: Permission denied"},
  };
  // The wrapper is a local that the server reaches through SelectStack, so stack_ is selected
  // again before this function returns.
  TLoggedStack logged(stack_);
  SelectStack(&logged);
  server_log_testing::SetStderr(true);
  server_log_testing::CaptureStderr(&captured_);
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    captured_.clear();
    // The failure is scripted before the client connects, because the sign-in itself builds the
    // tunnel and meets it.
    stack_.Script(c.op, c.result);
    LineClient client(port_);
    EXPECT_EQ(client.SignIn("alice", "secret"), "-ERR tunnel setup failed.");
    // The script is dropped once the refusal has been read, so that it cannot fail the same step
    // in the next case.
    stack_.ClearScripts();
    EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; }));
    StopServer();  // the captured text is read with no session thread left
    // The newline is part of the searched text, so the system's error text must end the line with
    // nothing after it.
    EXPECT_NE(captured_.find(std::string(c.line) + "\n"), std::string::npos) << captured_;
    EXPECT_NE(captured_.find("tunnel for alice could not be built"), std::string::npos);
    // The tunnel object's last line goes to syslog only: the server is not stopping.
    EXPECT_EQ(captured_.find("closing down tunnel server."), std::string::npos) << captured_;
    StartServer();
  }
  StopServer();
  bool syslogHasStep = false;
  // The syslog line keeps the raw number where stderr has words: -EPERM from the first case
  // appears as -1.
  for (const std::string& line : LogLines())
    syslogHasStep |= line.find("setinterfacesettings returned -1") != std::string::npos;
  EXPECT_TRUE(syslogHasStep);
  SelectStack(&stack_);
}

TEST_F(ServerStepLogTest, RemovalStepsNameTheUserOfTheSession) {
  TLoggedStack logged(stack_);
  SelectStack(&logged);
  server_log_testing::SetStderr(true);
  server_log_testing::CaptureStderr(&captured_);
  StartServer();
  {
    LineClient client(port_);
    ASSERT_EQ(client.SignIn("alice", "secret").substr(0, 4), "+OK ");
    // Scripted after the sign-in has succeeded, so the tunnel is built normally and the removal
    // meets -EBUSY. The session count must still fall to zero: a failed removal step does not keep
    // the session alive.
    stack_.Script(StackOp::SetInterfaceState, -EBUSY);
    client.Send("quit");
    client.Read();
  }
  EXPECT_TRUE(WaitFor([&] { return server_->SessionCount() == 0; }));
  StopServer();
  stack_.ClearScripts();
  EXPECT_NE(captured_.find("tunnel for alice: taking the interface down failed: "
                           "Device or resource busy\n"),
            std::string::npos)
      << captured_;
  SelectStack(&stack_);
}

}  // namespace
}  // namespace v6tunnel::testing
