// As root: the real v6tunnel-up against the real v6tunneld in two network namespaces joined by
// veth. The tunnel comes up and carries a ping; it comes back after the server restarts, after
// the link was cut and after the client's address changed; a refused sign-in waits the longest
// delay; SIGHUP reads the profile again; SIGTERM leaves no interface, route or state behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "crypto/encrypt.h"
#include "headless/spawn_up.h"
#include "headless/state_file.h"
#include "headless/wait_for.h"
#include "net/tls_certs_fixture.h"
#include "platform/temp_dir.h"
#include "tunnel/linux_netns.h"

namespace v6tunnel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Starts the daemon in namespace a and the client in namespace b, then judges both from outside:
// by the state file, the two logs, the output of ip and a ping. SetUp brings up a server before a
// test starts its client, and later steps poll with WaitFor because the processes work at their
// own pace. The pids in server_ and client_ are shared by the helpers, which set them to 0 once a
// process is gone so that TearDown leaves it alone. The HeadlessProgram tests run the client
// without namespaces, and some of them play the server themselves on a loopback socket.
constexpr const char kPassword[] = "demo-password";

// Uses the steady clock, so a change of the system time during a test cannot distort a measured
// delay.
double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Holds one server, one client and the files they share. TearDown runs before the members are
// destroyed, so the signals go out while the directory and the namespaces still exist.
class HeadlessNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string means namespaces can be used; otherwise it is the reason shown with the
    // skip. GTEST_SKIP returns from SetUp, and the test body is then not run.
    std::string why = NetnsUnavailable();
    if (why.empty() && Sh("command -v ping") != 0) why = "needs ping (iputils-ping)";
    if (!why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<NetnsPair>("v6hl");
    ASSERT_TRUE(net_->ok());
    static int serial = 0;
    // The pid and the counter keep names apart between test runs and between tests, for example
    // v6hl4242n0. WriteProfile uses the same name for the profile, which is how the client's state
    // file comes to lie at statePath_.
    name_ = "v6hl" + std::to_string(getpid()) + "n" + std::to_string(serial++);
    statePath_ = StateFilePath("/run", name_);
    // The daemon is started without arguments, so it runs as a copy in the directory that also
    // receives its ini and access files.
    std::filesystem::copy_file(V6TUNNELD_PATH, dir_ / "v6tunneld");
    chmod((dir_ / "v6tunneld").c_str(), 0755);
    // The server stays root (user=root): its files here are root's alone.
    dir_.Write("plindor.ini", std::string("[tunnel-server]\r\nlisten=") + NetnsPair::kV4A +
                                  ":20200\r\npool=fd00:6:8::/64\r\nuser=root\r\nstatus=none\r\n");
    dir_.Write("access.inf", std::string("demo ") + kPassword + "\r\n");
    StartServer();
  }

  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too; both pids are then still 0 and nothing
    // is signalled. The client is a child of this process and has to be reaped.
    if (client_ > 0) {
      kill(client_, SIGKILL);
      waitpid(client_, nullptr, 0);
    }
    // The server was put in the background by a shell, so it is no child of this process and
    // waitpid would not work on it.
    if (server_ > 0) kill(server_, SIGKILL);
    // A client ended by SIGKILL cannot remove its state file, so it is removed here, after the
    // kill. A path that does not exist is no error for remove.
    std::filesystem::remove(statePath_);
  }

  void StartServer() {
    // The shell prints the pid of the background job, which is all that ShOut should return.
    // Standard output goes to /dev/null because a daemon holding the pipe open would keep a reader
    // waiting for its end. The log is appended to, so a restart keeps the earlier lines.
    const std::string out = ShOut(net_->InA(dir_ / "v6tunneld") + " >/dev/null 2>>" +
                                  ServerLogPath() + " </dev/null & echo $!");
    server_ = std::atoi(out.c_str());
    // atoi gives 0 for output without a number, so a failed start stops here, before a pid of 0
    // could be used in kill, where it means the whole process group.
    ASSERT_GT(server_, 0);
    const std::size_t from = ServerLog().size();
    ASSERT_TRUE(WaitFor([&] { return ServerLog().find("listening", from) != std::string::npos; },
                        milliseconds(10000)))
        << ServerLog();
  }

  void KillServer() {
    kill(server_, SIGKILL);
    // Signal 0 only asks whether the pid still exists. Waiting for it to vanish lets a following
    // StartServer bind the same port without meeting the old process.
    WaitFor([&] { return kill(server_, 0) != 0; }, milliseconds(5000));
    // Keeps TearDown from signalling a pid that the system may have given to another process by
    // then.
    server_ = 0;
  }

  std::string ServerLogPath() const { return dir_ / "server.log"; }
  std::string ServerLog() const { return TempDir::Read(ServerLogPath()); }
  std::string ClientLog() const { return TempDir::Read(dir_ / "client.log"); }

  // The profile, mode 0600; `extra` holds more "key=value" lines.
  std::string WriteProfile(const std::string& password, const std::string& extra) {
    // The path depends only on name_, so a second call overwrites the profile a running client was
    // started with; the SIGHUP test builds on this. The extra lines come last and therefore still
    // belong to [tunnel].
    const std::string path = dir_.Write(
        name_ + ".conf", std::string("[tunnel]\nserver=") + NetnsPair::kV4A +
                             "\nusername=demo\npassword=" +
                             std::string(Scramble(ShortString(password)).view()) + "\n" + extra);
    // The client refuses a profile that other users can read or write, so without this mode the
    // outcome would depend on the umask.
    chmod(path.c_str(), 0600);
    return path;
  }

  // v6tunnel-up -p <profile> inside namespace b, its standard error in client.log.
  void StartClient(const std::string& profile) {
    client_ = StartUpInNetns(net_->b, profile, dir_ / "client.log");
    ASSERT_GT(client_, 0);
  }

  // Sends SIGTERM and waits for the exit; the exit status, -1 when it did not end in time.
  // afterStopped: from its "stopped" line to the exit (-1 when none was seen).
  int StopClient(double* ms, double* afterStopped = nullptr) {
    const auto start = Clock::now();
    kill(client_, SIGTERM);
    int status = 0;
    // Stays empty until the log line is first seen, which lets the caller tell "never seen" from a
    // delay of 0 ms.
    std::optional<Clock::time_point> stopped;
    bool ended = WaitFor(
        [&] {
          // The log is looked at before waitpid, because the pass that reaps the child is the last
          // one.
          if (!stopped && ClientLog().find("notice: stopped") != std::string::npos)
            stopped = Clock::now();
          return waitpid(client_, &status, WNOHANG) == client_;
        },
        milliseconds(10000));
    *ms = MsSince(start);
    if (afterStopped) *afterStopped = stopped ? MsSince(*stopped) : -1;
    // client_ keeps its pid here, so TearDown still kills and reaps a client that did not stop.
    if (!ended) return -1;
    client_ = 0;
    // A death by signal is reported the way shells do it, for example 128 + 9 = 137 for SIGKILL,
    // so it cannot be mistaken for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads the file anew on each call, so two calls may show different moments. The result of the
  // read is ignored, which lets pollers call this before the client has written anything.
  TTunnelState State() const {
    TTunnelState s;
    ReadStateFile(statePath_, s);
    return s;
  }

  bool WaitUp(milliseconds limit, const std::string& localV4 = "") {
    return WaitFor(
        [&] {
          // Both conditions are tested on one snapshot, so the state and the address belong to the
          // same write. An empty localV4 accepts any address.
          TTunnelState s = State();
          return s.state == "up" && (localV4.empty() || s.localV4 == localV4);
        },
        limit);
  }

  bool PingServer() {
    const std::string v6 = State().remoteV6;
    // Without a tunnel there is no address to ping, and the command line would be incomplete.
    if (v6.empty()) return false;
    // One answer in three tries is enough, so a single lost packet does not fail a test. Each try
    // waits up to 2 s for its reply.
    for (int i = 0; i < 3; ++i) {
      if (Sh(net_->InB("ping -6 -c 1 -W 2 " + v6)) == 0) return true;
    }
    return false;
  }

  std::unique_ptr<NetnsPair> net_;
  TempDir dir_;
  std::string name_, statePath_;
  // 0 stands for "no such process"; TearDown signals only pids above it.
  pid_t server_ = 0, client_ = 0;
};

TEST_F(HeadlessNetns, TunnelUpPingsAndSigtermLeavesNothingBehind) {
  // The traffic figures are written with the keep-alives, so one every second brings them well
  // within the 5 s waited for below.
  StartClient(WriteProfile(kPassword, "keepalive=1\n"));
  ASSERT_TRUE(WaitUp(milliseconds(10000))) << ClientLog();
  EXPECT_TRUE(PingServer()) << ClientLog();
  // The tunnel's interface name starts with v6t, and the same search serves later to prove that
  // link and route are gone.
  EXPECT_NE(ShOut(net_->InB("ip -o link show")).find("v6t"), std::string::npos);
  EXPECT_NE(ShOut(net_->InB("ip -6 route show default")).find("v6t"), std::string::npos);

  // The figures of the Linux stack reach the state file with the next keep-alive.
  ASSERT_TRUE(WaitFor([&] { return State().packetsReceived > 0 && State().bytesSent > 0; },
                      milliseconds(5000)))
      << FormatState(State());
  EXPECT_EQ(State().localV4, NetnsPair::kV4B);
  EXPECT_EQ(State().interfaceName.rfind("v6t", 0), 0u);
  // This runs in the test's own namespace, where the tunnel's interface is not visible, so the
  // report cannot have been taken from the interface.
  const std::string status =
      ShOut(std::string(V6TUNNEL_UP_PATH) + " --status -p " + (dir_ / (name_ + ".conf")));
  EXPECT_NE(status.find("up, since"), std::string::npos) << status;
  EXPECT_NE(status.find(State().remoteV6), std::string::npos) << status;

  double ms = 0, afterStopped = 0;
  EXPECT_EQ(StopClient(&ms, &afterStopped), 0) << ClientLog();
  EXPECT_LT(ms, 5000);
  // StopClient gives -1 here when the "stopped" line was never seen, so this also proves that the
  // line was logged.
  EXPECT_GE(afterStopped, 0) << ClientLog();
  EXPECT_EQ(ClientLog().find(": debug: "), std::string::npos) << "debug lines without -v";
  EXPECT_EQ(ShOut(net_->InB("ip -o link show")).find("v6t"), std::string::npos);
  // The whole output must be empty: the tunnel's route was the only IPv6 default route expected in
  // namespace b.
  EXPECT_EQ(ShOut(net_->InB("ip -6 route show default")), "");
  EXPECT_FALSE(std::filesystem::exists(statePath_));
  EXPECT_TRUE(
      WaitFor([&] { return ServerLog().find(" quit") != std::string::npos; }, milliseconds(5000)))
      << ServerLog();
  std::printf(
      "[ measured ] SIGTERM to exit with the tunnel removed: %.0f ms, %.0f ms after "
      "\"stopped\"\n",
      ms, afterStopped);
}

// Inside TLS, judged by a pinned key, over UDP: the server learns the client's endpoint only from
// its keyed keep-alives, so a working ping proves both ends derived the same key.
TEST_F(HeadlessNetns, SignsInInsideTlsByPinAndCarriesUdpOnKeyedKeepAlives) {
  // The certificate is made for the server's address, under the file names that the ini text below
  // refers to. Nobody vouches for it, so the client can accept it only through the pin.
  const testing::TestCertificate cert =
      testing::TestAuthority::SelfSigned(dir_.path(), "server", {NetnsPair::kV4A});
  // The server from SetUp runs without TLS on the same address and port, so it has to go before
  // one with the new settings can start.
  KillServer();
  dir_.Write("plindor.ini", std::string("[tunnel-server]\r\nlisten=") + NetnsPair::kV4A +
                                ":20200\r\npool=fd00:6:8::/64\r\nuser=root\r\nstatus=none\r\n"
                                "tls-certificate=server.pem\r\ntls-key=server.key\r\n");
  StartServer();
  StartClient(WriteProfile(kPassword, "keepalive=1\ntransport=udp\ntls-pin=" +
                                          TlsPinText(cert.pin) + "\n"));
  ASSERT_TRUE(WaitUp(milliseconds(10000))) << ClientLog() << ServerLog();
  // Both ends are asked: the client's log names the protocol version, its state file the
  // transport, and the server's log the sender's address and TLS.
  EXPECT_NE(ClientLog().find("protected: TLSv1.3"), std::string::npos) << ClientLog();
  EXPECT_NE(State().transport.find("UDP"), std::string::npos) << FormatState(State());
  EXPECT_NE(ServerLog().find("signed in from " + std::string(NetnsPair::kV4B)), std::string::npos);
  EXPECT_NE(ServerLog().find("over TLS"), std::string::npos) << ServerLog();
  EXPECT_TRUE(PingServer()) << ClientLog();
  double ms = 0;
  EXPECT_EQ(StopClient(&ms), 0) << ClientLog();
}

TEST_F(HeadlessNetns, ComesBackWithinTheBackoffAfterTheServerRestarts) {
  // The delays are shortened: at most 2 s between attempts instead of 60.
  StartClient(WriteProfile(kPassword, "retry-min=0.25\nretry-max=2\nkeepalive=30\n"));
  ASSERT_TRUE(WaitUp(milliseconds(10000))) << ClientLog();
  KillServer();
  // A lost connection is noticed at once, not at the next keep-alive 30 s later.
  ASSERT_TRUE(WaitFor([&] { return State().state != "up"; }, milliseconds(3000))) << ClientLog();
  EXPECT_EQ(ShOut(net_->InB("ip -o link show")).find("v6t"), std::string::npos);
  // With retry-min=0.25 the delays run 0.25, 0.5, 1 and then 2 s. The first three add up to about
  // 1.75 s, so after 4 s the client has reached its longest delay, the case to be measured.
  std::this_thread::sleep_for(milliseconds(4000));  // the server stays away a while
  StartServer();
  const auto back = Clock::now();
  // The worst case is a delay that has just begun: 2 s plus 20 % is 2400 ms. The other 3000 ms are
  // for connecting and signing in.
  ASSERT_TRUE(WaitUp(milliseconds(2 * 1200 + 3000))) << ClientLog();
  const double ms = MsSince(back);
  EXPECT_TRUE(PingServer()) << ClientLog();
  std::printf("[ measured ] server back to tunnel up: %.0f ms (longest delay 2 s +20 %%)\n", ms);
}

TEST_F(HeadlessNetns, ReconnectsAsSoonAsACutLinkIsBack) {
  // Long keep-alive and back-off: only the link's own events can bring the tunnel back quickly.
  StartClient(WriteProfile(kPassword, "retry-min=20\nretry-max=30\nkeepalive=30\n"));
  ASSERT_TRUE(WaitUp(milliseconds(10000))) << ClientLog();
  const auto cut = Clock::now();
  // The far end of the veth pair is taken down, so the client's own end stays configured but loses
  // its carrier, as with a pulled cable.
  ASSERT_EQ(Sh(net_->InA("ip link set va down")), 0);
  ASSERT_TRUE(WaitFor([&] { return State().state != "up"; }, milliseconds(3000))) << ClientLog();
  const double downMs = MsSince(cut);
  EXPECT_EQ(ShOut(net_->InB("ip -o link show")).find("v6t"), std::string::npos);
  // Leaves the link down for a while, so that the client has to react to its return and not to a
  // brief flicker.
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_EQ(Sh(net_->InA("ip link set va up")), 0);
  const auto back = Clock::now();
  ASSERT_TRUE(WaitUp(milliseconds(8000))) << ClientLog();
  const double upMs = MsSince(back);
  EXPECT_TRUE(PingServer()) << ClientLog();
  EXPECT_NE(ClientLog().find("is down"), std::string::npos) << ClientLog();
  std::printf("[ measured ] link cut to tunnel down: %.0f ms; link back to tunnel up: %.0f ms\n",
              downMs, upMs);
}

TEST_F(HeadlessNetns, ReconnectsAtOnceFromANewAddress) {
  StartClient(WriteProfile(kPassword, "retry-min=20\nretry-max=30\nkeepalive=30\n"));
  ASSERT_TRUE(WaitUp(milliseconds(10000), NetnsPair::kV4B)) << ClientLog();
  // The new address first, then the old one goes (the new one stays as it is promoted).
  ASSERT_EQ(Sh(net_->InB("sysctl -qw net.ipv4.conf.vb.promote_secondaries=1")), 0);
  ASSERT_EQ(Sh(net_->InB("ip addr add 192.0.2.3/24 dev vb")), 0);
  const auto change = Clock::now();
  ASSERT_EQ(Sh(net_->InB("ip addr del 192.0.2.2/24 dev vb")), 0);
  // The state file may still say "up" for the old address at this point, so the wait asks for the
  // new address as well. The 5 s are far below the 16 s that the shortest back-off would take.
  ASSERT_TRUE(WaitUp(milliseconds(5000), "192.0.2.3")) << ClientLog();
  const double ms = MsSince(change);
  EXPECT_TRUE(PingServer()) << ClientLog();
  EXPECT_NE(ClientLog().find("address 192.0.2.2 removed"), std::string::npos) << ClientLog();
  EXPECT_NE(ServerLog().find("from 192.0.2.3"), std::string::npos) << ServerLog();
  std::printf("[ measured ] address change to tunnel up: %.0f ms\n", ms);
}

TEST_F(HeadlessNetns, RefusedSignInWaitsTheLongestAndSighupReadsTheProfileAgain) {
  const std::string profile = WriteProfile("wrong", "retry-min=0.2\nretry-max=30\n");
  StartClient(profile);
  ASSERT_TRUE(WaitFor([&] { return State().state == "waiting"; }, milliseconds(10000)))
      << ClientLog();
  TTunnelState s = State();
  EXPECT_NE(s.lastError.find("sign-in refused"), std::string::npos) << s.lastError;
  // nextAttempt is a wall-clock time in seconds since the epoch, so it is compared with
  // system_clock and not with the steady Clock used elsewhere.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The longest delay is at least 30 s less 20 %, so 24 s; the bound of 20 leaves 4 s for polling
  // and reading. The ordinary first delay would be about 0.2 s and fail clearly.
  EXPECT_GE(s.nextAttempt - now, 20) << "the longest delay (30 s -20 %) after a refusal";
  EXPECT_NE(ClientLog().find("waiting the longest delay"), std::string::npos) << ClientLog();
  EXPECT_EQ(ClientLog().find("wrong"), std::string::npos) << "the password stays out of the log";

  // Replaces the file under the running client, which is still in its long wait. The signal has to
  // do two things: end that wait early and bring in the new password.
  WriteProfile(kPassword, "retry-min=0.2\nretry-max=30\n");
  const auto hup = Clock::now();
  kill(client_, SIGHUP);
  ASSERT_TRUE(WaitUp(milliseconds(5000))) << ClientLog();
  EXPECT_LT(MsSince(hup), 5000);
  EXPECT_TRUE(PingServer()) << ClientLog();
}

// Without root: the program's own refusals and answers.
std::string RunUp(const std::string& args, int* status) {
  std::string out;
  // Standard error is joined to standard output, so messages from either can be searched in one
  // string.
  FILE* p = popen((std::string(V6TUNNEL_UP_PATH) + " " + args + " 2>&1").c_str(), "r");
  // *status is left untouched here, so callers start it at -1, which matches none of the exit
  // codes they expect.
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose reaps the child and returns a wait status, not an exit code. An end by signal becomes
  // -1.
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

TEST(HeadlessProgram, UsageHelpVersionScrambleAndAnOpenProfile) {
  int status = -1;
  EXPECT_NE(RunUp("--help", &status).find("Usage: v6tunnel-up"), std::string::npos);
  EXPECT_EQ(status, 0);
  // rfind with position 0 matches only at the start, so this is a prefix test that does not depend
  // on the version number.
  EXPECT_EQ(RunUp("--version", &status).rfind("v6tunnel-up ", 0), 0u);
  EXPECT_EQ(status, 0);
  EXPECT_NE(RunUp("--bogus", &status).find("unrecognized option '--bogus'"), std::string::npos);
  EXPECT_EQ(status, 2);
  // No arguments at all is a usage error just like an unknown option, and gives the same exit
  // status.
  RunUp("", &status);
  EXPECT_EQ(status, 2);

  // The scrambled text is not compared with a fixed string; it is turned back instead. The blank
  // inside the password must survive, while the line end of the input must not become part of it.
  std::string scrambled =
      ShOut(std::string("printf 'pass word\\n' | ") + V6TUNNEL_UP_PATH + " --scramble");
  ASSERT_FALSE(scrambled.empty());
  scrambled.pop_back();  // the line end
  EXPECT_EQ(std::string(Unscramble(ShortString(scrambled)).view()), "pass word");
  // Three ways to give no password: an empty line, no input at all, and an empty line with a
  // Windows line end.
  for (const char* empty : {"printf '\\n'", "printf ''", "printf '\\r\\n'"}) {
    const std::string out =
        ShOut(std::string(empty) + " | " + V6TUNNEL_UP_PATH + " --scramble 2>&1; echo status=$?");
    EXPECT_NE(out.find("no password on standard input"), std::string::npos) << empty << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << empty << out;
  }

  TempDir dir;
  const std::string conf =
      dir.Write("open.conf", "[tunnel]\nserver=127.0.0.1\nusername=u\npassword=00000000\n");
  // The contents are complete, so the mode is the only reason left to refuse this profile.
  chmod(conf.c_str(), 0644);
  const std::string out = RunUp("-p " + conf, &status);
  EXPECT_EQ(status, 78) << out;
  EXPECT_NE(out.find(conf + ": readable or writable by other users"), std::string::npos) << out;
  const std::string typo = dir.Write(
      "typo.conf", "[tunnel]\nserver=127.0.0.1\nusername=u\npassword=00000000\nkeepalve = 5\n");
  // The mode must be right this time, or the profile would be refused before the misspelt key is
  // reported.
  chmod(typo.c_str(), 0600);
  const std::string refused = RunUp("-p " + typo, &status);
  EXPECT_EQ(status, 78) << refused;
  EXPECT_NE(refused.find("unknown key \"keepalve\" in [tunnel]: did you mean \"keepalive\"?"),
            std::string::npos)
      << refused;

  // The profile was never written. --status still answers, and status 3 sets "not running" apart
  // from a usage error (2) and a refused profile (78).
  EXPECT_NE(RunUp("--status -p " + (dir / "never-ran.conf"), &status).find("not running"),
            std::string::npos);
  EXPECT_EQ(status, 3);
}

// A listening socket on 127.0.0.1 at a port of the kernel's choice (in *port); -1 on failure.
int LoopbackListener(std::uint16_t* port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The calls run in order and stop at the first failure. The port in addr is still 0, which makes
  // bind choose a free one, and getsockname then writes the chosen port back.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The chain may have failed at socket itself, and then there is nothing to close.
    if (listener >= 0) close(listener);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return listener;
}

// v6tunnel-up on the profile, its standard error appended to log.
pid_t StartUp(const std::string& conf, const std::string& log) {
  // When fork fails, the -1 goes back to the caller, which checks for it.
  pid_t pid = fork();
  if (pid == 0) {
    int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // dup2 clears close-on-exec on the copy, so the log stays open as standard error across execl
    // while logfd itself is closed.
    if (logfd < 0 || dup2(logfd, 2) < 0) _exit(126);
    execl(V6TUNNEL_UP_PATH, "v6tunnel-up", "-p", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl failed. _exit leaves out the exit handlers and the output buffers
    // copied from the test process.
    _exit(127);
  }
  return pid;
}

// A server on loopback that accepts and then stalls (after its greeting, or before it): a stop
// request still ends the program within seconds, with status 0.
TEST(HeadlessProgram, StopsWithinSecondsWhileAServerStalls) {
  for (bool greets : {true, false}) {
    std::uint16_t port = 0;
    const int listener = LoopbackListener(&port);
    ASSERT_GE(listener, 0);

    TempDir dir;
    // The letter gives the two rounds different profile names, and the pid keeps parallel runs
    // apart; the state file's name follows the profile's.
    const std::string conf = dir.Write(
        "stall" + std::to_string(getpid()) + (greets ? "g" : "n") + ".conf",
        "[tunnel]\nserver=127.0.0.1:" + std::to_string(port) + "\nusername=u\npassword=00000000\n");
    chmod(conf.c_str(), 0600);
    const std::string log = dir / "client.log";
    const pid_t pid = StartUp(conf, log);
    ASSERT_GE(pid, 0);
    int conn = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
          // poll returns at once and accept4 is called only when a connection is waiting, so the
          // lambda does not block and the limit of WaitFor holds.
          pollfd p{listener, POLLIN, 0};
          if (poll(&p, 1, 0) == 1) conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          return conn >= 0;
        },
        milliseconds(10000)));
    if (greets) {
      // The greeting is 9 bytes long, counting CR and LF. MSG_NOSIGNAL turns a closed connection
      // into an error instead of a SIGPIPE that would end the test program.
      ASSERT_EQ(send(conn, "+OK abc\r\n", 9, MSG_NOSIGNAL), 9);
      // The sign-in line arrives; no reply follows.
      char buf[512];
      // recv returns once the sign-in line is there, so from then on the client is waiting for a
      // reply. In the other round it is still waiting for the greeting.
      ASSERT_GT(recv(conn, buf, sizeof buf, 0), 0);
    }
    std::this_thread::sleep_for(milliseconds(300));
    const auto start = Clock::now();
    kill(pid, SIGTERM);
    int status = -1;
    const bool ended =
        WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, milliseconds(10000));
    const double ms = MsSince(start);
    // A client that ignored SIGTERM is killed and reaped so that it does not outlive the test.
    // status then shows a signal, and the exit check below fails as well.
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << TempDir::Read(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << TempDir::Read(log);
    EXPECT_LT(ms, 6000) << TempDir::Read(log);
    std::printf("[ measured ] stop while the server stalls %s: %.0f ms\n",
                greets ? "after its greeting" : "before its greeting", ms);
    close(conn);
    close(listener);
  }
}

// A server on loopback that greets and answers the sign-in with a temporary refusal: the next
// attempt comes within seconds (or after the seconds named), not after the longest delay.
TEST(HeadlessProgram, TemporaryRefusalsAreRetriedSoon) {
  // The profile leaves the retry settings at their defaults, so an ordinary refusal would wait
  // about 60 s. Without a named time the first delay is 2 s give or take half, so 1 to 3 s; with 3
  // s named it is 3 to 3.6 s. The bounds add some room for a slow machine.
  struct Case {
    const char* reply;
    double atLeast, below;  // seconds from the refusal to the next connection
  } cases[] = {
      {"-ERR authentication busy, try again later.", 0.5, 4},
      {"-ERR too many failed sign-ins, try again in 3 s.", 3, 4.5},
  };
  for (const auto& k : cases) {
    std::uint16_t port = 0;
    const int listener = LoopbackListener(&port);
    ASSERT_GE(listener, 0);
    TempDir dir;
    const std::string conf = dir.Write(
        "busy" + std::to_string(getpid()) + ".conf",
        "[tunnel]\nserver=127.0.0.1:" + std::to_string(port) + "\nusername=u\npassword=00000000\n");
    chmod(conf.c_str(), 0600);
    const std::string log = dir / "client.log";
    const pid_t pid = StartUp(conf, log);
    ASSERT_GE(pid, 0);
    // Waits up to 10 s for the next connection and gives -1 when none comes. It serves for the
    // first connection and again for the retry.
    auto next = [&] {
      int conn = -1;
      WaitFor(
          [&] {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            return conn >= 0;
          },
          milliseconds(10000));
      return conn;
    };
    int conn = next();
    ASSERT_GE(conn, 0);
    ASSERT_EQ(send(conn, "+OK abc\r\n", 9, MSG_NOSIGNAL), 9);
    char buf[512];
    ASSERT_GT(recv(conn, buf, sizeof buf, 0), 0);
    const std::string line = std::string(k.reply) + "\r\n";
    ASSERT_EQ(send(conn, line.data(), line.size(), MSG_NOSIGNAL), static_cast<long>(line.size()));
    close(conn);  // as the server does after the client's quit
    // The clock starts after the refusal was sent and the connection closed, so the figure is the
    // client's delay plus the time it takes to connect again.
    const auto refused = Clock::now();
    const int again = next();
    const double s = MsSince(refused) / 1000;
    // The client is stopped and reaped before the checks, so a failed one leaves no process behind
    // and the next round can use the same profile name.
    kill(pid, SIGTERM);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_GE(again, 0) << k.reply << TempDir::Read(log);
    EXPECT_GE(s, k.atLeast) << k.reply;
    EXPECT_LT(s, k.below) << k.reply << TempDir::Read(log);
    // The server's words are looked for without their line end, directly after the client's own
    // prefix.
    EXPECT_NE(TempDir::Read(log).find("temporarily refused: " + std::string(k.reply)),
              std::string::npos)
        << TempDir::Read(log);
    std::printf("[ measured ] retry after \"%s\": %.1f s\n", k.reply, s);
    if (again >= 0) close(again);
    close(listener);
  }
}

}  // namespace
}  // namespace v6tunnel::testing
