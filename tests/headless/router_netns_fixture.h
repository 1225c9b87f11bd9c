// As root: router mode end to end, the namespaces and programs of its suites. A far host
// behind the real v6tunneld, the real v6tunnel-up on a router with lan= and a LAN host
// behind it, each in a namespace of its own:
//   far (fh) -- (sf) server (vs) -- (vr) router (vl) -- (vh) lan host
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "crypto/encrypt.h"
#include "headless/spawn_up.h"
#include "headless/state_file.h"
#include "headless/wait_for.h"
#include "platform/temp_dir.h"
#include "tunnel/bulk_tcp.h"
#include "tunnel/linux_netns.h"

namespace v6tunnel::testing {

using std::chrono::milliseconds;

// The far host's address on its link to the server, and the target of the pings and the bulk
// transfer.
constexpr const char kFarV6[] = "fd00:6:a::2";
// Only advertised to the LAN host: no interface built here carries this address.
constexpr const char kLanDns[] = "fd00:6:a::53";
// A /48 leaves the first three groups of every routed prefix fixed, which is why the tests can
// look for "2001:db8:100:".
constexpr const char kPrefixPool[] = "2001:db8:100::/48";

// The programs under test print addresses in upper case in places while ip and inet_ntop print
// lower case, so text is brought to lower case before the two are compared. The unsigned char
// parameter keeps tolower within its defined range.
inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// What the LAN host heard of one router advertisement.
struct Heard {
  bool got = false;
  // Starts at -1 because 0 is a real value: the final advertisement carries a router lifetime of
  // 0.
  int routerLifetime = -1;
  std::string prefix;  // of the prefix information, text
  std::uint32_t valid = 0, preferred = 0;
  std::vector<std::string> dns;
  std::uint32_t dnsLifetime = 0;
};

// A raw ICMPv6 socket of the LAN host that hears router advertisements.
inline int OpenListener() {
  // A socket belongs to the network namespace of the thread that creates it, so this has to run on
  // a thread inside the LAN host's namespace. A failure comes back as a negative descriptor for
  // the caller to check.
  int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  icmp6_filter filter;
  // Blocking everything also initialises the filter, so it has to come before the one type that is
  // let through.
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ND_ROUTER_ADVERT, &filter);
  setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  // Without this limit of 5 seconds a missing advertisement would leave the test blocked in recv.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The next advertisement (the one whose router lifetime is `lifetime` when >= 0).
inline Heard Listen(int fd, int lifetime) {
  // Advertisements with another lifetime are skipped, at most 20 of them. This lets a test ask for
  // the final one, lifetime 0, while earlier ones still wait in the socket's queue.
  for (int tries = 0; tries < 20; ++tries) {
    std::uint8_t m[1500];
    ssize_t n = recv(fd, m, sizeof m, 0);
    // A raw ICMPv6 socket delivers the message without its IPv6 header, so offsets count from the
    // ICMPv6 type. A timeout or anything shorter than the 16-byte header returns with got still
    // false.
    if (n < 16) return {};
    Heard h;
    h.got = true;
    h.routerLifetime = m[6] << 8 | m[7];
    if (lifetime >= 0 && h.routerLifetime != lifetime) continue;
    auto u32 = [&](std::size_t at) {
      return std::uint32_t{m[at]} << 24 | m[at + 1] << 16 | m[at + 2] << 8 | m[at + 3];
    };
    // Options start after the header and give their length in units of 8 bytes. A length of 0 ends
    // the walk, since it would otherwise stay on the same option for ever.
    for (std::size_t at = 16; at + 8 <= static_cast<std::size_t>(n) && m[at + 1];
         at += m[at + 1] * 8u) {
      char text[INET6_ADDRSTRLEN];
      if (m[at] == 3 && m[at + 1] == 4) {
        h.valid = u32(at + 4);
        h.preferred = u32(at + 8);
        inet_ntop(AF_INET6, m + at + 16, text, sizeof text);
        h.prefix = std::string(text) + "/" + std::to_string(m[at + 2]);
      } else if (m[at] == 25) {
        h.dnsLifetime = u32(at + 4);
        // With two servers the length is 5, so 40 bytes, and the addresses start at 8 and 24
        // within the option.
        for (std::size_t d = at + 8; d + 16 <= at + m[at + 1] * 8u; d += 16) {
          inet_ntop(AF_INET6, m + d, text, sizeof text);
          h.dns.push_back(text);
        }
      }
    }
    return h;
  }
  return {};
}

struct Paths {
  const char* transport;
  const char* datapath;
  const char* stack = "linux";  // the server's
};
// GoogleTest finds this overload by the parameter's type and prints the paths in its messages
// instead of raw bytes.
inline void PrintTo(const Paths& p, std::ostream* os) {
  *os << p.transport << "/" << p.datapath << "/" << p.stack;
}

// A test calls StartServer, then StartClient, then polls State or the logs until the wanted
// condition holds. One server runs per test, while the client may be stopped and started again
// over the same networks and state file.
class RouterNetns : public ::testing::TestWithParam<Paths> {
 protected:
  void SetUp() override {
    std::string why = NetnsUnavailable();
    // GoogleTest still runs TearDown after a skip, so TearDown checks each thing before it undoes
    // it.
    if (!why.empty()) GTEST_SKIP() << why;
    static int serial = 0;
    // The process id and a serial number keep the namespaces of parallel runs and of successive
    // tests apart.
    base_ = "v6rt" + std::to_string(getpid()) + "n" + std::to_string(serial++);
    for (const char* n : {"f", "s", "r", "l"}) ns_[n] = base_ + n;
    // Set before the networks are built, so that a build that fails halfway is still cleaned up.
    made_ = true;
    ASSERT_TRUE(BuildNetworks()) << "namespaces or links could not be set up";
    // The state file's path and the profile's file name both come from this name; they have to
    // agree for State to read what the client writes.
    name_ = base_ + "c";
    statePath_ = StateFilePath("/run", name_);
    std::filesystem::copy_file(V6TUNNELD_PATH, dir_ / "v6tunneld");
    chmod((dir_ / "v6tunneld").c_str(), 0755);
    dir_.Write("access.inf", "demo demo-pw\r\n");
  }

  void TearDown() override {
    if (client_ > 0) {
      kill(client_, SIGKILL);
      waitpid(client_, nullptr, 0);
    }
    if (server_ > 0) {
      kill(server_, SIGTERM);
      // The server was started in the background by a shell and is not a child of this process, so
      // waitpid cannot watch it. Signal 0 only asks whether the process still exists.
      if (!WaitFor([&] { return kill(server_, 0) != 0; }, milliseconds(5000)))
        kill(server_, SIGKILL);
    }
    // A client ended by SIGKILL cannot remove its own files, so the state file and its ".lan"
    // companion are removed here.
    if (!statePath_.empty()) std::filesystem::remove(statePath_);
    if (!statePath_.empty()) std::filesystem::remove(statePath_ + ".lan");
    if (made_)
      for (auto& [k, ns] : ns_) Sh("ip netns del " + ns);
  }

  std::string In(const char* n, const std::string& cmd) {
    return "ip netns exec " + ns_[n] + " " + cmd;
  }

  // Order matters: namespaces first, then the veth pairs whose ends go straight into them, then
  // addresses, and the far host's default route last, because its gateway is reachable only once
  // the link is up. The nodad addresses skip duplicate address detection and are usable at once.
  bool BuildNetworks() {
    std::vector<std::string> cmds;
    for (auto& [k, ns] : ns_) cmds.push_back("ip netns add " + ns);
    const std::string f = ns_["f"], s = ns_["s"], r = ns_["r"], l = ns_["l"];
    for (const std::string& c : std::initializer_list<std::string>{
             "ip -n " + s + " link add sf type veth peer name fh netns " + f,
             "ip -n " + s + " link add vs type veth peer name vr netns " + r,
             "ip -n " + r + " link add vl type veth peer name vh netns " + l,
             "ip -n " + s + " addr add 192.0.2.1/24 dev vs",
             "ip -n " + r + " addr add 192.0.2.2/24 dev vr",
             "ip -n " + s + " addr add fd00:6:a::1/64 dev sf nodad",
             "ip -n " + f + " addr add " + std::string(kFarV6) + "/64 dev fh nodad",
             // The server's host routes for the far host's network.
             "ip netns exec " + s + " sysctl -qw net.ipv6.conf.all.forwarding=1"})
      cmds.push_back(c);
    for (auto& [k, ns] : ns_) cmds.push_back("ip -n " + ns + " link set lo up");
    for (const std::string& c : std::initializer_list<std::string>{
             "ip -n " + s + " link set sf up", "ip -n " + f + " link set fh up",
             "ip -n " + s + " link set vs up", "ip -n " + r + " link set vr up",
             "ip -n " + r + " link set vl up", "ip -n " + l + " link set vh up",
             "ip -n " + f + " -6 route add default via fd00:6:a::1"})
      cmds.push_back(c);
    for (const std::string& c : cmds)
      if (Sh(c) != 0) return false;
    // Links may take a moment to carry traffic, so both sides of the server are tried up to ten
    // times before the build counts as failed.
    for (int i = 0; i < 10; ++i)
      if (Sh(In("r", "ping -n -q -c 1 -W 1 192.0.2.1")) == 0 &&
          Sh(In("f", "ping -6 -n -q -c 1 -W 1 fd00:6:a::1")) == 0)
        return true;
    return false;
  }

  // The extra text is appended to the [tunnel-server] section, so it must be whole lines, each
  // with its own line end.
  void StartServer(const std::string& extra = "") {
    dir_.Write("plindor.ini",
               std::string("[tunnel-server]\r\nlisten=192.0.2.1:20200\r\npool=fd00:6:8::/64\r\n"
                           "prefix-pool=") +
                   kPrefixPool + "\r\nuser=root\r\nstatus=" + (dir_ / "status.sock") + "\r\n" +
                   extra);
    // The server's standard output goes to /dev/null so that only the pid printed by echo is read
    // back. The ip command replaces itself with the program, so that pid is the server's own.
    const std::string out = ShOut(In("s", dir_ / "v6tunneld") + " >/dev/null 2>>" +
                                  (dir_ / "server.log") + " </dev/null & echo $!");
    server_ = std::atoi(out.c_str());
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(WaitFor([&] { return ServerLog().find("listening") != std::string::npos; },
                        milliseconds(10000)))
        << ServerLog();
  }
  std::string ServerLog() const { return TempDir::Read(dir_ / "server.log"); }
  // Successive clients append to the same log, so a test that wants one run's lines must note the
  // size before it starts that run.
  std::string ClientLog() const { return TempDir::Read(dir_ / "client.log"); }

  void StartClient(const std::string& extra) {
    const std::string profile =
        dir_.Write(name_ + ".conf", "[tunnel]\nserver=192.0.2.1\nusername=demo\npassword=" +
                                        std::string(Scramble(ShortString("demo-pw")).view()) +
                                        "\nkeepalive=1\nretry-min=0.5\n" + extra);
    chmod(profile.c_str(), 0600);
    client_ = StartUpInNetns(ns_["r"], profile, dir_ / "client.log");
    ASSERT_GT(client_, 0);
  }
  // SIGTERM; true once it exited with 0.
  bool StopClient() {
    kill(client_, SIGTERM);
    int status = 0;
    bool ended =
        WaitFor([&] { return waitpid(client_, &status, WNOHANG) == client_; }, milliseconds(10000));
    // Cleared only once the child has been reaped; a client that outlasts the wait keeps its pid,
    // and TearDown kills it.
    if (ended) client_ = 0;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  TTunnelState State() const {
    TTunnelState s;
    ReadStateFile(statePath_, s);
    return s;
  }
  // The stack is left out because it is a setting of the server.
  std::string LanProfile() const {
    return std::string("lan=vl\nlan-dns=") + kLanDns + "\ntransport=" + GetParam().transport +
           "\ndatapath=" + GetParam().datapath + "\n";
  }
  // The router's forwarding settings that router mode touches.
  std::string RouterSettings() {
    std::string out;
    // On Linux, writing all/forwarding also changes the interfaces and the default, so vr and
    // default are recorded although only vl is the LAN.
    for (const char* key : {"all/forwarding", "vl/forwarding", "vl/force_forwarding",
                            "vr/forwarding", "default/forwarding"})
      out += std::string(key) + "=" +
             ShOut(In("r", "cat /proc/sys/net/ipv6/conf/" + std::string(key)));
    return out;
  }
  // The LAN host's global address in the prefix ("" while it has none).
  std::string LanAddress(const std::string& prefix64) {
    // Tentative addresses are left out, as they cannot be used until duplicate address detection
    // is over.
    const std::string out = ShOut(In("l", "ip -6 -o addr show dev vh scope global -tentative"));
    // For "2001:DB8:100:7::" the search is for "inet6 2001:db8:100:7:"; the closing colon keeps a
    // group such as 70 from matching.
    const std::string net = Lower(prefix64.substr(0, prefix64.find("::")));
    const std::size_t at = out.find("inet6 " + net + ":");
    if (at == std::string::npos) return "";
    const std::size_t from = at + 6;
    return out.substr(from, out.find('/', from) - from);
  }
  // The drops of the demo session in the server's status.
  long ServerDrops() {
    const std::string out = ShOut(In("s", dir_ / "v6tunneld") + " --status");
    // The newline in the search ties the user name to the start of a row. The count is that row's
    // last column, and -1 means that there is no such row.
    const std::size_t line = out.find("\ndemo ");
    if (line == std::string::npos) return -1;
    const std::string row = out.substr(line + 1, out.find('\n', line + 1) - line - 1);
    return std::atol(row.substr(row.find_last_of(' ') + 1).c_str());
  }

  TempDir dir_;
  std::map<std::string, std::string> ns_;
  std::string base_, name_, statePath_;
  pid_t server_ = 0, client_ = 0;
  bool made_ = false;
};

}  // namespace v6tunnel::testing
