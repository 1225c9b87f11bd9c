// The headless client's pure parts: profile, back-off, state file, log lines, command line,
// and the parsing of rtnetlink change messages.
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "crypto/encrypt.h"
#include "headless/backoff.h"
#include "headless/command_line.h"
#include "headless/log.h"
#include "headless/profile.h"
#include "headless/state_file.h"
#include "platform/netlink_watch.h"
#include "platform/temp_dir.h"

namespace v6tunnel {
namespace {

using testing::TempDir;

// Calls the client's parsers, formatters and delay calculation directly with fixed texts, numbers
// and byte buffers, so no server, root or network is needed. Time and chance are passed in as
// arguments, which makes exact results comparable: StatusReport gets the present time, and
// TBackoff a function that supplies its random number. Only the tests of file modes and of the
// state file touch the disk, in a TempDir. This helper gives the profile tests a password in the
// form ParseProfile accepts.
std::string Scrambled(const char* password) {
  return std::string(Scramble(ShortString(password)).view());
}

TEST(HeadlessProfile, ReadsTheKeysOfSectionTunnel) {
  // One text holds several liberties at once: a comment, a foreign section whose server must not
  // win, names in mixed case, blanks around name and value, and quotes around a value with a
  // space.
  const std::string text =
      "; mine\n[other]\nserver=wrong\n[Tunnel]\n Server = host.example:8000 \n"
      "USERNAME=\"alice smith\"\npassword=" +
      Scrambled("s3cret") +
      "\nretry-min=0.25\nretry-max=5\nretry-reset=30\nkeepalive=2\n"
      "transport=udp\ndatapath=Kernel\ntls=Required\ntls-pin=sha256:" +
      std::string(64, 'a') + "\n";
  THeadlessProfile p;
  std::string error;
  ASSERT_TRUE(ParseProfile(text, p, error)) << error;
  EXPECT_EQ(p.server, "host.example:8000");
  EXPECT_EQ(p.username, "alice smith");
  EXPECT_EQ(p.password, "s3cret");
  EXPECT_TRUE(p.hasPassword);
  EXPECT_DOUBLE_EQ(p.retryMin, 0.25);
  EXPECT_DOUBLE_EQ(p.retryMax, 5);
  EXPECT_DOUBLE_EQ(p.retryReset, 30);
  EXPECT_DOUBLE_EQ(p.keepalive, 2);
  EXPECT_EQ(p.transport, "udp");
  // The datapath is stored in lower case, while the tls value just below keeps the spelling of the
  // file, so code that compares tls must allow for case.
  EXPECT_EQ(p.datapath, "kernel");
  EXPECT_EQ(p.tls, "Required");
  EXPECT_EQ(p.tlsPin, "sha256:" + std::string(64, 'a'));

  // Only what is required is given here, so the remaining values are the defaults. ParseProfile
  // notes the name of the password file but does not open it, hence hasPassword stays false.
  THeadlessProfile d;
  ASSERT_TRUE(ParseProfile("[tunnel]\nserver=h\nusername=u\npassword-file=pw\n", d, error));
  EXPECT_FALSE(d.hasPassword);
  EXPECT_EQ(d.passwordFile, "pw");
  EXPECT_DOUBLE_EQ(d.retryMin, 1);
  EXPECT_DOUBLE_EQ(d.retryMax, 60);
  EXPECT_DOUBLE_EQ(d.retryReset, 300);
  EXPECT_DOUBLE_EQ(d.keepalive, 10);
  EXPECT_EQ(d.transport, "") << "unset: auto";
  EXPECT_EQ(d.datapath, "") << "unset: auto";
}

TEST(HeadlessProfile, RefusesIncompleteOrMalformedProfiles) {
  struct Case {
    const char* text;
    // A fragment that must appear in the message. It names the key, line or remedy, so a profile
    // refused for a different reason does not pass.
    const char* says;
  } cases[] = {
      {"[tunnel]\nusername=u\npassword=00000000\n", "\"server\""},
      {"[tunnel]\nserver=\nusername=u\npassword=00000000\n", "\"server\""},
      {"[tunnel]\nserver=h\npassword=00000000\n", "\"username\""},
      {"[tunnel]\nserver=h\nusername=u\n", "\"password\""},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000\npassword-file=x\n", "keep one"},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000\nretry-min=soon\n", "retry-min"},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000\nretry-max=-1\n", "retry-max"},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000\nkeepalive=0\n", "keepalive"},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000\nretry-min=5\nretry-max=2\n",
       "not be below"},
      {"[tunnel-server]\nserver=h\nusername=u\npassword=00000000\n", "\"server\""},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000\ndatapath=kernal\n", "\"datapath\""},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000\ntls=maybe\n", "\"tls\""},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000\ntls-pin=ab:cd\n", "\"tls-pin\""},
      // A password typed in clear, or a scrambled one cut or mangled by an editor.
      {"[tunnel]\nserver=h\nusername=u\npassword=s3cret\n", "--scramble"},
      {"[tunnel]\nserver=h\nusername=u\npassword=0000000\n", "--scramble"},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000ABC\n", "--scramble"},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000 AB\n", "--scramble"},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000\nkeepalve = 5\n",
       "line 5: unknown key \"keepalve\" in [tunnel]: did you mean \"keepalive\"?"},
      {"[tunnel]\nserver=h\nusername=u\npassword=00000000\nproxy=x\n", "unknown key \"proxy\""},
      {"[tunnel]\nserver h\nusername=u\npassword=00000000\n", "line 2: \"server h\""},
      {"[tunel]\nserver=h\nusername=u\npassword=00000000\n", "did you mean [tunnel]?"},
  };
  for (const auto& c : cases) {
    THeadlessProfile p;
    std::string error;
    // The cases that are not about the password carry a well-formed one, so that the fault under
    // test is the one reported.
    EXPECT_FALSE(ParseProfile(c.text, p, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(HeadlessProfile, RefusesFilesOthersCanReadNamingThem) {
  TempDir dir;
  const std::string pw = dir.Write("pw", "open sesame\nsecond line\n");
  const std::string conf =
      dir.Write("home.conf", "[tunnel]\nserver=h\nusername=u\npassword-file=pw\n");
  // Both files need a private mode: the password file is checked as strictly as the profile that
  // names it.
  chmod(pw.c_str(), 0600);
  chmod(conf.c_str(), 0600);
  THeadlessProfile p;
  std::string error;
  ASSERT_TRUE(LoadProfile(conf, p, error)) << error;
  EXPECT_EQ(p.password, "open sesame");  // the first line, relative to the profile
  // ParseProfile leaves the name as written; LoadProfile has replaced it with the full path beside
  // the profile.
  EXPECT_EQ(p.passwordFile, pw);

  struct Case {
    // Points at the file whose mode is spoiled, which is also the path that the message must begin
    // with.
    const std::string* file;
    mode_t mode;
  } cases[] = {{&conf, 0644}, {&conf, 0640}, {&conf, 0602}, {&pw, 0604}, {&pw, 0660}};
  for (const auto& c : cases) {
    // Both modes are put right before one is spoiled, so that the previous case cannot cause this
    // refusal. The modes cover reading and writing, by the group and by others.
    chmod(pw.c_str(), 0600);
    chmod(conf.c_str(), 0600);
    chmod(c.file->c_str(), c.mode);
    error.clear();
    EXPECT_FALSE(LoadProfile(conf, p, error)) << *c.file << " " << std::oct << c.mode;
    EXPECT_EQ(error.rfind(*c.file + ":", 0), 0u) << error;
    EXPECT_NE(error.find("other users"), std::string::npos) << error;
  }
  // Undoes the last case, so that the missing profile is the only thing left to complain about.
  chmod(pw.c_str(), 0600);
  chmod(conf.c_str(), 0600);
  error.clear();
  EXPECT_FALSE(LoadProfile(dir / "missing.conf", p, error));
  EXPECT_NE(error.find(dir / "missing.conf"), std::string::npos) << error;
}

TEST(HeadlessProfile, NamesMapToFilesUnderEtc) {
  EXPECT_EQ(ProfilePathForName("home"), "/etc/v6tunnel/profiles/home.conf");
  EXPECT_EQ(ProfilePathForName("he.net-1_a@b"), "/etc/v6tunnel/profiles/he.net-1_a@b.conf");
  // The name becomes part of a path, so anything that could leave the directory, hide the file or
  // break a line gives an empty path instead.
  for (const char* bad : {"", ".hidden", "../etc/shadow", "a/b", "a b", "x\n"})
    EXPECT_EQ(ProfilePathForName(bad), "") << bad;
  EXPECT_EQ(ProfileNameOfPath("/etc/v6tunnel/profiles/home.conf"), "home");
  // Only the ending .conf is taken off; other endings stay part of the name.
  EXPECT_EQ(ProfileNameOfPath("work.ini"), "work.ini");
  // Taking .conf off here would leave nothing to name the state file by, so the result starts with
  // "profile" instead.
  EXPECT_EQ(ProfileNameOfPath("dir/.conf"), "profile.conf");
}

TEST(HeadlessBackoff, DoublesToTheLongestWithJitterAndStartsAgainAfterALongSession) {
  // Stands for the random number from 0 to 1. The delay is multiplied by 0.8 + 0.4 * u, so 0.5
  // gives it without jitter.
  double u = 0.5;
  // The lambda refers to u itself, so later assignments steer the following delays. The numbers
  // are the shortest delay, the longest and the session length that starts the sequence again.
  TBackoff b(1, 60, 300, [&u] { return u; });
  std::vector<double> seen;
  for (int i = 0; i < 9; ++i) seen.push_back(b.NextDelay(false));
  // The seventh value would be 64 and is cut to the longest delay, where the sequence then stays.
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 60}));

  b.SessionEnded(299);  // too short: the sequence goes on
  EXPECT_DOUBLE_EQ(b.NextDelay(false), 60);
  // Exactly 300 s already counts as a long session, so the limit itself is included.
  b.SessionEnded(300);
  EXPECT_DOUBLE_EQ(b.NextDelay(false), 1);
  EXPECT_DOUBLE_EQ(b.NextDelay(false), 2);

  // A refused sign-in waits the longest, and so do the failures after it.
  EXPECT_DOUBLE_EQ(b.NextDelay(true), 60);
  EXPECT_DOUBLE_EQ(b.NextDelay(false), 60);

  // ±20 %.
  b.Reset();
  // After the reset the base is 1 s again: 1 * 0.8 = 0.8, and for the next call with u = 1, 2 *
  // 1.2 = 2.4.
  u = 0;
  EXPECT_DOUBLE_EQ(b.NextDelay(false), 0.8);
  u = 1;
  EXPECT_DOUBLE_EQ(b.NextDelay(false), 2.4);
  u = 0;
  // The jitter applies to the longest delay too: 60 * 0.8 = 48.
  EXPECT_DOUBLE_EQ(b.NextDelay(true), 48);
}

TEST(HeadlessBackoff, TemporaryRefusalsWaitShortlyOrTheSecondsNamed) {
  double u = 0.5;
  TBackoff b(1, 60, 300, [&u] { return u; });
  for (int i = 0; i < 5; ++i) b.NextDelay(false);  // well into the sequence: 16 s next
  std::vector<double> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(b.TemporaryDelay(0));
  // Temporary refusals have a sequence of their own, which starts at 2 s and stops growing at 16.
  EXPECT_EQ(seen, (std::vector<double>{2, 4, 8, 16, 16}));
  // The five calls at the top gave 1, 2, 4, 8 and 16, so 32 is next: the temporary delays in
  // between did not move this sequence on.
  EXPECT_DOUBLE_EQ(b.NextDelay(false), 32) << "the ordinary sequence goes on where it was";
  EXPECT_DOUBLE_EQ(b.TemporaryDelay(0), 2) << "anew after another failure";
  // The jitter is wider here, half of the delay either way. The call above used up the 2 s step,
  // so this one starts from 4.
  u = 0;
  EXPECT_DOUBLE_EQ(b.TemporaryDelay(0), 2);  // 4 - 50 %
  u = 1;
  EXPECT_DOUBLE_EQ(b.TemporaryDelay(0), 12);  // 8 + 50 %
  // A time named by the server replaces the step: with u = 1 it is 10 * 1.2 = 12, and with u = 0
  // below exactly 10. The jitter only adds, because coming earlier would be refused again.
  EXPECT_DOUBLE_EQ(b.TemporaryDelay(10), 12) << "the seconds named, up to a fifth more";
  u = 0;
  EXPECT_DOUBLE_EQ(b.TemporaryDelay(10), 10) << "never sooner";
  // The client's own limit outranks the server's wish, so 600 s are cut to 60.
  EXPECT_DOUBLE_EQ(b.TemporaryDelay(600), 60) << "never beyond the longest";
}

// A complete state of a running tunnel, which the tests alter where they need to. The fixed start
// time lets the report's date and duration be compared as text.
TTunnelState UpState() {
  TTunnelState s;
  s.state = "up";
  s.pid = 4242;
  s.server = "tunnel.example";
  s.username = "alice";
  s.localV4 = "192.0.2.2";
  s.remoteV4 = "192.0.2.1";
  s.localV6 = "FD00::2";
  s.remoteV6 = "FD00::1";
  s.interfaceName = "v6t0";
  s.transport = "UDP port 20200";
  s.since = 1800000000;
  s.packetsSent = 7;
  s.packetsReceived = 6;
  s.bytesSent = 696;
  s.bytesReceived = 552;
  return s;
}

TEST(HeadlessStateFile, RoundTripsAndKeepsEveryValueOnItsLine) {
  TTunnelState s = UpState();
  s.packetsDropped = 1;
  // The text comes from a server. Written as it is, the line break would start a second "state="
  // line and change what a reader sees, so line breaks become question marks.
  s.lastError = "-ERR bad\nstate=forged\r";
  s.lastErrorAt = 1799999999;
  s.updated = 1800000005;
  const std::string text = FormatState(s);
  EXPECT_EQ(text.find("\nstate=forged"), std::string::npos);
  TTunnelState r;
  ASSERT_TRUE(ParseState(text, r));
  EXPECT_EQ(r.state, "up");
  EXPECT_EQ(r.pid, 4242);
  EXPECT_EQ(r.localV6, "FD00::2");
  EXPECT_EQ(r.transport, "UDP port 20200");
  EXPECT_EQ(r.bytesReceived, 552u);
  EXPECT_EQ(r.lastError, "-ERR bad?state=forged?");
  EXPECT_EQ(r.since, 1800000000);
  // Text without any state is refused, so a damaged or foreign file is not taken for a tunnel's
  // state.
  EXPECT_FALSE(ParseState("nothing here\n", r));

  TempDir dir;
  const std::string path = StateFilePath(dir.path(), "home");
  EXPECT_EQ(path, dir.path() + "/v6tunnel/home.state");
  ASSERT_TRUE(WriteStateFile(path, s));  // makes the directory
  // Changes one field so that the read below can tell the second write from the first.
  s.state = "waiting";
  ASSERT_TRUE(WriteStateFile(path, s));  // replaces the file
  TTunnelState back;
  ASSERT_TRUE(ReadStateFile(path, back));
  EXPECT_EQ(back.state, "waiting");
  // No file under the temporary name may remain beside the real one after a write.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(HeadlessStateFile, StatusReportSaysStateAddressesFiguresAndLastError) {
  TTunnelState s = UpState();
  // The present time is 125 s after since, which the report must show as 2min 5s.
  const std::string up = StatusReport(s, true, 1800000125);
  for (const char* part :
       {"up, since 2027-01-15 08:00:00 UTC (2min 5s)", "tunnel.example as alice",
        "FD00::2 <-> FD00::1 on v6t0", "192.0.2.2 <-> 192.0.2.1", "Transport:  UDP port 20200",
        "7 packets, 696 bytes", "6 packets, 552 bytes", "Last error: none"})
    EXPECT_NE(up.find(part), std::string::npos) << part << "\n" << up;

  s.state = "waiting";
  s.lastError = "sign-in refused: -ERR sign-in refused.";
  s.lastErrorAt = 1800000000;
  // The file still says "waiting" but the process is gone, as after a crash. The report must put
  // that first and show the stored state only as the last one.
  const std::string dead = StatusReport(s, false, 1800000125);
  EXPECT_NE(dead.find("not running (last state: waiting)"), std::string::npos) << dead;
  EXPECT_NE(dead.find("sign-in refused: -ERR sign-in refused. (2027-01-15 08:00:00 UTC)"),
            std::string::npos)
      << dead;
  // Traffic figures of a dead process would look current, so they are left out.
  EXPECT_EQ(dead.find("packets"), std::string::npos) << dead;
}

TEST(HeadlessLog, JournalLinesCarryThePriorityOthersATimeAndLevel) {
  // The number in angle brackets is the syslog priority that systemd's journal reads from the
  // start of a line: 4 for a warning, 5 for a notice. The journal adds the time itself, so none is
  // passed.
  EXPECT_EQ(FormatLogLine(TLogLevel::Warning, "tunnel down", true, ""), "<4>tunnel down");
  EXPECT_EQ(FormatLogLine(TLogLevel::Notice, "a\nb", true, ""), "<5>a?b");
  EXPECT_EQ(FormatLogLine(TLogLevel::Error, "x", false, "2027-01-15T08:00:00.123Z"),
            "2027-01-15T08:00:00.123Z v6tunnel-up: error: x");
  // DEL is a control character as well and is replaced like a line break, so that logged text
  // cannot act on a terminal.
  EXPECT_EQ(FormatLogLine(TLogLevel::Debug, "y\x7f", false, "T"), "T v6tunnel-up: debug: y?");
}

TEST(HeadlessCommandLine, ActionsProfilesAndUsageErrors) {
  using A = TCommandLine::Action;
  struct Case {
    // The arguments without the program's name.
    std::vector<std::string> args;
    A action;
    // Empty for the actions that need no profile and for usage errors.
    const char* path;
    const char* name;
  } cases[] = {
      {{"home"}, A::kRun, "/etc/v6tunnel/profiles/home.conf", "home"},
      {{"-p", "/tmp/x/work.conf"}, A::kRun, "/tmp/x/work.conf", "work"},
      {{"--status", "home"}, A::kStatus, "/etc/v6tunnel/profiles/home.conf", "home"},
      {{"-p", "w.conf", "--status"}, A::kStatus, "w.conf", "w"},
      {{"--scramble"}, A::kScramble, "", ""},
      {{"--help"}, A::kHelp, "", ""},
      {{"home", "--version"}, A::kVersion, "", ""},
      {{}, A::kUsageError, "", ""},
      {{"--frobnicate"}, A::kUsageError, "", ""},
      {{"-p"}, A::kUsageError, "", ""},
      {{"a", "b"}, A::kUsageError, "", ""},
      {{"a", "-p", "f"}, A::kUsageError, "", ""},
      {{"../../etc/passwd"}, A::kUsageError, "", ""},
      {{"--scramble", "home"}, A::kUsageError, "", ""},
      {{"-v", "home"}, A::kRun, "/etc/v6tunnel/profiles/home.conf", "home"},
      {{"--scramble", "-v"}, A::kUsageError, "", ""},
      {{"--status", "-v", "home"}, A::kUsageError, "", ""},
  };
  for (const auto& c : cases) {
    TCommandLine cl = ParseCommandLine(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(cl.action, c.action) << joined;
    EXPECT_EQ(cl.profilePath, c.path) << joined;
    EXPECT_EQ(cl.name, c.name) << joined;
    // In these cases -v is valid only as the first argument of a run. The action is compared
    // first, which keeps args[0] from being read in the case with no arguments, a usage error.
    EXPECT_EQ(cl.verbose, c.action == A::kRun && c.args[0] == "-v") << joined;
    if (c.action == A::kUsageError) {
      EXPECT_FALSE(cl.error.empty()) << joined;
    }
  }
}

// rtnetlink messages as the kernel sends them.
class NetMessages {
 public:
  // Appends one message with its fixed part and, unless attr is 0, one 32-bit attribute. Repeated
  // calls build a batch in a single buffer, as one read from a netlink socket may deliver it.
  template <typename T>
  void Add(std::uint16_t type, const T& fixed, std::uint16_t attr = 0, std::uint32_t value = 0) {
    std::size_t at = buf_.size();
    std::size_t len = NLMSG_LENGTH(sizeof(T)) + (attr ? RTA_SPACE(sizeof value) : 0);
    // resize fills with zeros, which covers the padding and the header fields not set below. It
    // may also move the buffer, so pointers into it are taken only afterwards.
    buf_.resize(at + NLMSG_ALIGN(len));
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data() + at);
    h->nlmsg_len = static_cast<std::uint32_t>(len);
    h->nlmsg_type = type;
    std::memcpy(NLMSG_DATA(h), &fixed, sizeof fixed);
    if (attr) {
      // The attribute starts at the next aligned position after the fixed part. For the 8-byte
      // ifaddrmsg that is 16 + 8 = 24, and with 8 bytes of attribute the message is 32 long.
      auto* rta =
          reinterpret_cast<rtattr*>(buf_.data() + at + NLMSG_ALIGN(NLMSG_LENGTH(sizeof(T))));
      rta->rta_type = attr;
      rta->rta_len = RTA_LENGTH(sizeof value);
      std::memcpy(RTA_DATA(rta), &value, sizeof value);
    }
  }
  // The buffer is emptied so that the next batch starts fresh, while running belongs to the caller
  // and carries the link states from one batch to the next.
  std::vector<platform::NetEvent> Parse(std::map<int, bool>& running) {
    std::vector<platform::NetEvent> out;
    platform::ParseNetEvents(buf_.data(), buf_.size(), running, out);
    buf_.clear();
    return out;
  }

 private:
  std::vector<char> buf_;
};

TEST(HeadlessNetEvents, AddressesDefaultRoutesAndLinkTransitions) {
  using E = platform::NetEvent;
  NetMessages m;
  std::map<int, bool> running;
  ifaddrmsg v4{};
  v4.ifa_family = AF_INET;
  v4.ifa_index = 3;
  ifaddrmsg v6 = v4;
  v6.ifa_family = AF_INET6;
  m.Add(RTM_NEWADDR, v4, IFA_LOCAL, 0x0202000Cu);
  m.Add(RTM_DELADDR, v4, IFA_LOCAL, 0x0302000Cu);
  m.Add(RTM_NEWADDR, v6, IFA_LOCAL, 1);  // not IPv4: no event
  rtmsg def{};
  def.rtm_family = AF_INET;
  // rtm_dst_len stays 0 from the initialisation, which together with the main table makes this a
  // default route. The two copies below each change one of these conditions.
  def.rtm_table = RT_TABLE_MAIN;
  def.rtm_type = RTN_UNICAST;
  rtmsg subnet = def;
  subnet.rtm_dst_len = 24;
  rtmsg local = def;
  local.rtm_table = RT_TABLE_LOCAL;
  m.Add(RTM_NEWROUTE, def, RTA_OIF, 3);
  m.Add(RTM_NEWROUTE, subnet, RTA_OIF, 3);  // not a default route
  m.Add(RTM_DELROUTE, local, RTA_OIF, 3);   // another table
  m.Add(RTM_DELROUTE, def, RTA_OIF, 4);
  auto ev = m.Parse(running);
  // Seven messages went in; the IPv6 address, the subnet route and the route in the local table
  // must leave no event.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, E::kAddressAdded);
  EXPECT_EQ(ev[0].ifindex, 3);
  EXPECT_EQ(ev[0].address, 0x0202000Cu);
  EXPECT_EQ(ev[1].kind, E::kAddressRemoved);
  EXPECT_EQ(ev[2].kind, E::kDefaultRouteChanged);
  EXPECT_EQ(ev[2].ifindex, 3);
  EXPECT_EQ(ev[3].kind, E::kDefaultRouteChanged);
  EXPECT_EQ(ev[3].ifindex, 4);

  // Links: only a change of "up with carrier" makes an event.
  ifinfomsg up{};
  up.ifi_index = 5;
  // The carrier is the bit 0x10000, which noCarrier below lacks. IFF_UP alone says only that the
  // link was switched on.
  up.ifi_flags = IFF_UP | 0x10000;
  ifinfomsg noCarrier = up;
  noCarrier.ifi_flags = IFF_UP;
  m.Add(RTM_NEWLINK, up);
  m.Add(RTM_NEWLINK, up);  // no change
  m.Add(RTM_NEWLINK, noCarrier);
  m.Add(RTM_NEWLINK, noCarrier);
  m.Add(RTM_NEWLINK, up);
  // The link was running when it was deleted, so this counts as going down, and its entry must
  // leave the map too.
  m.Add(RTM_DELLINK, up);
  ev = m.Parse(running);
  // Six messages, four events: the two repetitions change nothing and stay silent.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, E::kLinkUp);
  EXPECT_EQ(ev[1].kind, E::kLinkDown);
  EXPECT_EQ(ev[2].kind, E::kLinkUp);
  EXPECT_EQ(ev[3].kind, E::kLinkDown);
  EXPECT_EQ(ev[3].ifindex, 5);
  EXPECT_TRUE(running.empty());

  // A truncated message is dropped whole.
  std::vector<platform::NetEvent> none;
  // The buffer is read through a header pointer, so it needs that type's alignment.
  alignas(nlmsghdr) char raw[32] = {};
  auto* shortHeader = reinterpret_cast<nlmsghdr*>(raw);
  // The header promises only 2 bytes of content where an address message needs 8. The buffer is
  // larger than that, so it is the stated length that must make the parser drop the message.
  shortHeader->nlmsg_len = NLMSG_LENGTH(2);
  shortHeader->nlmsg_type = RTM_NEWADDR;
  platform::ParseNetEvents(raw, sizeof raw, running, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace v6tunnel
