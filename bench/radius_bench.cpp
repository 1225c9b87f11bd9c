// Password exchanges against a real FreeRADIUS on a loopback address, port 1645, beside radclient
// sending the same Access-Request in the same run. radclient's per-request time is taken from two
// runs (N requests and 1 request) so that its start-up cancels out; ours is a plain loop. Usage:
// radius_bench [requests] [rounds]; bench/radius_bench.sh builds and runs it.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "auth/radclnt.h"
#include "auth/radius_freeradius_fixture.h"
#include "config/plinmisc.h"
#include "config/sys_log.h"
#include "net/win_sock.h"
#include "platform/temp_dir.h"
#include "util/addrtext.h"

namespace v6tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Starts one FreeRADIUS server and, in each round, times radclient and then RadiusPasswordRequest
// against it, comparing the medians at the end. The server has to start first, because its address
// and secret go into the files that both clients read. The program path must point at the
// temporary directory before the first RadiusPasswordRequest, which loads the settings. If
// FreeRADIUS or radclient is missing, the run is skipped with status 0; a failed run or an
// unaccepted request gives 1.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy, so sorting leaves the caller's order alone. An even count yields the upper middle
// value: 1, 2, 3, 4 gives 3. The vector must not be empty, which holds because main() asks for at
// least one round.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall time of one radclient run, or a negative value when it failed.
double RunRadclient(const std::vector<std::string>& args) {
  // posix_spawnp wants mutable char pointers, so argv points into this copy, which must stay
  // unchanged until the spawn.
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "radclient", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = Seconds(Clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

int Main(int requests, int rounds) {
  using testing::FreeRadius;
  if (std::string why = FreeRadius::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  if (std::system("command -v radclient >/dev/null") != 0) {
    std::printf("skipped: radclient is not installed (Debian package freeradius-utils)\n");
    return 0;
  }
  winsock::TWSAData data{};
  winsock::WSAStartup(0x0101, &data);
  const std::string nas = IPv4ToText(LocalHostAddress()).str();

  FreeRadius server;
  if (std::string failure = server.Start({"\"alice\" Cleartext-Password := \"alice-pw\""}, false);
      !failure.empty()) {
    std::printf("FreeRADIUS did not start: %s\n", failure.c_str());
    return 1;
  }

  testing::TempDir dir;
  InitPlinMisc();
  config_testing::UseProgramPath(ShortString(dir / "bench"));
  dir.Write("plindor.ini",
            "[radius]\nservers=" + server.address() + "\nsecret=" + server.secret() + "\n");
  dir.Write("secret", server.secret() + "\n");
  dir.Write("request", "User-Name = \"alice\", User-Password = \"alice-pw\", NAS-IP-Address = " +
                           nas + ", " + FreeRadius::kExtraInfo + " = \"bench\"\n");
  sys_log_testing::SetHost(TextToIPv4("127.0.0.1"));
  // One request in flight (-p 1) matches our loop, which waits for each reply before sending the
  // next. With a single try (-r 1), a lost packet fails the run instead of adding a retry to its
  // time.
  auto radclient = [&](int count) {
    return RunRadclient({"radclient", "-q", "-p", "1", "-r", "1", "-c", std::to_string(count), "-d",
                         server.raddb(), "-S", dir / "secret", "-f", dir / "request",
                         server.address() + ":1645", "auth"});
  };

  RadiusPacket reply;
  RadiusPasswordRequest("alice", "bench", "alice-pw", reply);  // loads plindor.ini
  std::vector<double> theirs, ours;
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    const double one = radclient(1), many = radclient(requests);
    if (one < 0 || many < 0) {
      std::printf("radclient failed\n");
      return 1;
    }
    // With 2000 requests, many = 0.52 s and one = 0.12 s leave 0.40 s for 1999 requests, about 200
    // us each. This needs at least two requests, or the divisor is zero.
    theirs.push_back((many - one) / (requests - 1));

    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i)
      if (RadiusPasswordRequest("alice", "bench", "alice-pw", reply) != rrAccepted) ++refused;
    // Divided by the full count, since this loop has no process start-up to cancel. Refused
    // requests stay in the time.
    ours.push_back(Seconds(Clock::now() - start) / requests);
  }
  server.Stop();
  winsock::WSACleanup();

  const double t = Median(theirs), o = Median(ours);
  std::printf("password exchanges against FreeRADIUS on %s:1645, %d requests x %d rounds\n",
              server.address().c_str(), requests, rounds);
  std::printf("  radclient      %8.1f us/request  %8.0f requests/s\n", t * 1e6, 1 / t);
  std::printf("  v6tunnel       %8.1f us/request  %8.0f requests/s\n", o * 1e6, 1 / o);
  // At 210 us against 200 us the ratio prints as 1.050 and the added share as +5.0%.
  std::printf("  ratio          %8.3f  (added %+.1f%%; goal: at most +10%%)\n", o / t,
              (o / t - 1) * 100);
  if (refused) std::printf("  %d of our requests were not accepted\n", refused);
  return refused ? 1 : 0;
}

}  // namespace
}  // namespace v6tunnel

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0, which the lower bound raises to 2.
  const int requests = argc > 1 ? std::max(2, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  return v6tunnel::Main(requests, rounds);
}
