/*
 * Runs a tunnel server inside the test process and talks to it over loopback TCP. The fixture's
 * set-up writes a user file and settings into a fresh directory, points logging at a UDP socket it
 * owns and fills in the configuration. Starting the server is a separate step, so a test can
 * change that configuration first; the server then runs on its own thread until stopped. The line
 * client buffers what it receives and builds the challenge sign-in by hand.
 */
#include "server/server_fixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/plinmisc.h"
#include "config/sys_log.h"
#include "crypto/md5.h"
#include "net/sockfile.h"
#include "platform/sockets.h"
#include "server/server_config.h"
#include "server/server_log.h"
#include "tunnel/tunnel_serv2.h"
#include "util/hex.h"
#include "util/strstuff.h"

namespace v6tunnel::testing {

namespace {
constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, network byte order
// The shift promotes to int, so the cast drops the bits above 16: 0x1F90 becomes 0x1F901F, then
// 0x901F.
std::uint16_t Swap(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
}  // namespace

LineClient::LineClient(std::uint16_t port, std::uint32_t source, std::uint32_t server) {
  fd_ = platform::SocketOpen(2, 1, 0);
  if (fd_ < 0) return;
  platform::SocketSetTimeout(fd_, false, 10000);
  // A zero source skips the bind and leaves the address to the kernel; port 0 gives each client
  // its own port. On failure fd_ returns to -1, which connected() reports and the destructor
  // relies on.
  if ((source && platform::SocketBind(fd_, source, 0) < 0) ||
      platform::SocketConnect(fd_, server ? server : kLoopback, Swap(port)) < 0) {
    platform::SocketClose(fd_);
    fd_ = -1;
  }
}

LineClient::~LineClient() {
  if (fd_ >= 0) platform::SocketClose(fd_);
}

bool LineClient::SendRaw(const std::string& bytes) {
  // A partial send counts as failure; the rest is not retried.
  return platform::SocketSend(fd_, bytes.data(), bytes.size(), 0) ==
         static_cast<long>(bytes.size());
}

void LineClient::SetReadTimeout(int ms) {
  if (fd_ >= 0) platform::SocketSetTimeout(fd_, false, ms);
}

bool LineClient::Send(const std::string& line) { return SendRaw(line + "\r\n"); }

// Bytes past the first CR LF stay in pending_ for the next call, so two lines arriving together
// come out one by one. The search restarts over the whole buffer, which also finds a CR LF split
// between two receives.
std::string LineClient::Read() {
  for (;;) {
    std::size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return line;
    }
    char buf[512];
    long n = platform::SocketRecv(fd_, buf, sizeof buf, 0);
    if (n == 0) return "<closed>";
    if (n < 0) return n == -platform::wsa::WSAETIMEDOUT ? "<timeout>" : "<closed>";
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string LineClient::Greeting() {
  std::string g = Read();
  if (g.rfind("+OK ", 0) != 0) return "";
  return std::string(FirstWord(ShortString(g.substr(4))).view());
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  ShortString rest(line), word;
  for (TakeWord(rest, word); !word.empty(); TakeWord(rest, word)) words.emplace_back(word.view());
  return words;
}

std::string LineClient::SignInLine(const std::string& user, const std::string& password,
                                   const std::string& challenge, std::uint8_t r) {
  ShortString input;
  input += char(r);
  input += password;
  input += challenge;
  // The digest covers the byte r, the password and the challenge, in that order. r also travels in
  // front as two hex digits, since the digest cannot be recomputed without it.
  return "tunnel " + user + " " + std::string(Hex2(r).view()) + std::string(MD5Hex(input).view()) +
         " host";
}

std::string LineClient::SignIn(const std::string& user, const std::string& password) {
  std::string challenge = Greeting();
  if (challenge.empty()) return "<no greeting>";
  Send(SignInLine(user, password, challenge));
  return Read();
}

void ServerTest::SetUp() {
  char tmpl[] = "/tmp/v6tunneld-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  // The tests sign alice in with "secret" against the "Secret" stored here, so the capital matters
  // to what they cover.
  std::ofstream(dir_ + "/access.inf") << "# users of the tunnel server\r\n"
                                         "alice Secret\r\n"
                                         "bob hunter2\r\n"
                                         "carol carolpw\r\n";
  std::ofstream(dir_ + "/plindor.ini") << "[tunnel-server]\r\npool=fd00:6:7::/64\r\n";
  config_testing::UseProgramPath((dir_ + "/v6tunneld").c_str());
  StartSockets();
  server_log_testing::SetStderr(false);

  syslogFd_ = platform::SocketOpen(2, 2, 0);
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  // Port 0 lets the kernel choose, so the port must be read back; it arrives in network order and
  // is swapped for the log sender.
  platform::SocketBind(syslogFd_, kLoopback, 0);
  platform::SocketLocalName(syslogFd_, &addr, &port);
  sys_log_testing::SetHost(kLoopback);
  sys_log_testing::SetPort(Swap(port));

  InitTunnelServ2();
  SelectStack(&stack_);
  SetTunnelLogging(true);

  config_.listenAddress = kLoopback;
  config_.listenPort = 0;
  std::string error;
  ASSERT_TRUE(ParsePool("fd00:6:7::/64", config_.poolPrefix, config_.poolLength));
  config_.keepAliveMs = 10000;
  config_.failDelayMs = 50;
}

void ServerTest::TearDown() {
  StopServer();
  EXPECT_EQ(TunnelInterfaces(), 0u) << "a tunnel outlived the server";
  SelectStack(nullptr);
  sys_log_testing::SetPort(0);
  if (syslogFd_ >= 0) platform::SocketClose(syslogFd_);
  std::filesystem::remove_all(dir_);
}

void ServerTest::StartServer() {
  server_ = std::make_unique<TTunnelServer>(config_, *method_, concurrent_, abandon_);
  if (prepare_) prepare_(*server_);
  std::string error;
  ASSERT_TRUE(server_->Start(error)) << error;
  port_ = server_->Port();
  runner_ = std::thread([this] { server_->Run(); });
}

void ServerTest::StopServer() {
  if (!server_) return;
  // Run() uses the server on the other thread, so the object may go only after the join.
  server_->RequestStop();
  runner_.join();
  server_.reset();
}

std::vector<std::string> ServerTest::LogLines() {
  for (;;) {
    platform::SocketPollEntry e{syslogFd_, true, false, false, false, false, false};
    if (platform::SocketPoll(&e, 1, 200000) <= 0) break;
    char buf[512];
    long n = platform::SocketRecv(syslogFd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    // One datagram makes one entry, and log_ keeps earlier ones, so repeated calls return the
    // whole log so far.
    log_.emplace_back(buf, static_cast<std::size_t>(n));
  }
  return log_;
}

bool ServerTest::WaitFor(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the deadline, so it runs at least once, and one that already
  // holds returns without sleeping.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace v6tunnel::testing
