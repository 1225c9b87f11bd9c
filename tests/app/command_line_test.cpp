// Both programs' command lines, run as programs: help, version, refusals; v6tunneld's
// --check, its configuration directory and its standard-error lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "app/program_fixture.h"

namespace v6tunnel::testing {
namespace {

const std::string kServer = V6TUNNELD_PATH;
const std::string kWindow = V6TUNNEL_PATH;

struct Program {
  std::string path;
  std::string name;
  std::vector<std::string> pre;  // arguments before the ones under test
};

// The window program gets "-platform offscreen" ahead of each case's own arguments, so that it
// runs on a machine without a display.
std::vector<Program> Programs() {
  return {{kServer, "v6tunneld", {}}, {kWindow, "v6tunnel", {"-platform", "offscreen"}}};
}

// Puts the program's path first, then its fixed arguments, then the ones under test.
std::vector<std::string> Args(const Program& p, std::vector<std::string> args) {
  std::vector<std::string> argv{p.path};
  argv.insert(argv.end(), p.pre.begin(), p.pre.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(CommandLine, HelpAndVersionPrintAndExit) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    for (const char* help : {"--help", "-h"}) {
      ProgramRun run = RunProgram(Args(p, {help}));
      EXPECT_EQ(run.status, 0);
      // Searching backwards from position 0 can match only at the very start, so anything printed
      // before the usage fails.
      EXPECT_EQ(run.out.rfind("Usage: " + p.name + " ", 0), 0u) << run.out;
      EXPECT_EQ(run.err, "");
    }
    ProgramRun run = RunProgram(Args(p, {"--version"}));
    EXPECT_EQ(run.status, 0);
    // The match must cover the whole output: one line such as "v6tunneld 1.2.3 (git abc1234)" and
    // nothing after its newline.
    EXPECT_TRUE(std::regex_match(run.out, std::regex(p.name + R"( \d+\.\d+\.\d+ \(git \S+\)\n)")))
        << run.out;
  }
}

// A refusal exits with 2, keeps standard output empty and writes the complaint and then the usage
// to standard error.
TEST(CommandLine, UnknownArgumentsAreRefusedWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    // The last case makes sure that a value attached to --version is refused and not ignored.
    const Case cases[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"-x"}, "unrecognized option '-x'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--version=2"}, "unrecognized option '--version=2'"},
    };
    for (const Case& c : cases) {
      ProgramRun run = RunProgram(Args(p, c.args));
      EXPECT_EQ(run.status, 2) << c.complaint;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(p.name + ": " + c.complaint + "\n"), std::string::npos) << run.err;
      // The leading newline requires the usage to start a line of its own after other output.
      EXPECT_NE(run.err.find("\nUsage: " + p.name + " "), std::string::npos) << run.err;
    }
  }
  // These two lack the value of their last option. They bypass Args, whose fixed arguments would
  // already give the window program a complete -platform.
  ProgramRun run = RunProgram({kServer, "-c"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("option '-c' needs a directory"), std::string::npos) << run.err;
  run = RunProgram({kWindow, "-platform"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("option '-platform' needs a value"), std::string::npos) << run.err;
}

// A settings directory of v6tunneld's own.
class ServerDirTest : public ::testing::Test {
 protected:
  // Takes whole lines, each with its line end. With empty users an access.inf from an earlier call
  // stays in place, so a test that calls this repeatedly must remove it.
  void Settings(const std::string& server, const std::string& users) {
    // Run as root, --check judges the files as the server's account would read them.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    // The first of two equal keys counts: the case's own lines come first.
    dir_.Write("plindor.ini", "[tunnel-server]\r\n" + server +
                                  "listen=127.0.0.1:0\r\nstack=simulated\r\nstatus=none\r\n"
                                  "[syslog]\r\nhost=127.0.0.1\r\n");
    if (!users.empty()) dir_.Write("access.inf", users);
  }
  TempDir dir_;
};

// Sound settings exit with 0 and unusable ones with 1; each string in said must appear in what the
// program printed.
TEST_F(ServerDirTest, CheckTellsWhatWouldBeServedAndWhetherItIsSound) {
  struct Case {
    const char* what;
    std::string server, users;
    int status;
    std::vector<std::string> said;
  };
  // Counts as 3 users and 2 realms: alice and bob stand before any header and belong to no counted
  // realm, while [lab] and the userless [empty] both count.
  const std::string users = "# staff\r\nalice pw1\r\nbob pw2\r\n[lab]\r\ncarol pw3\r\n[empty]\r\n";
  // A case that opens another section changes where the lines added by Settings land. "radius"
  // therefore ends by reopening [tunnel-server], while "radius without secret" leaves them in [x],
  // away from the [radius] keys it tests.
  const Case cases[] = {
      {"text users",
       "",
       users,
       0,
       {"listen: 127.0.0.1:0, at most 1000 sessions", "stack: simulated", "datapath: auto",
        "access.inf: 3 users, 2 realms\n", "settings are sound\n"}},
      {"no access.inf", "", "", 1, {"access.inf cannot be read", "no user can sign in\n"}},
      {"a database without users",
       "",
       "# nobody yet\r\n",
       1,
       {"access.inf: 0 users, 0 realms", "no user can sign in\n"}},
      {"malformed listen", "listen=nowhere\r\n", users, 1, {"listen"}},
      {"unknown stack",
       "stack=magic\r\n",
       users,
       1,
       {"\"stack\" must be linux, shared, per-session or simulated"}},
      {"the default stack",
       "stack=linux\r\n",
       users,
       0,
       {"stack: linux (every tunnel in one shared engine)"}},
      {"the engine by its other name",
       "stack=shared\r\n",
       users,
       0,
       {"stack: shared (every tunnel in one shared engine)"}},
      {"a kernel interface per tunnel",
       "stack=per-session\r\n",
       users,
       0,
       {"stack: per-session (a kernel interface per tunnel)"}},
      {"unknown datapath",
       "datapath=fast\r\n",
       users,
       1,
       {"\"datapath\" must be auto, kernel or user, not \"fast\""}},
      {"radius without servers", "auth=radius\r\n", users, 1, {"RADIUS servers (none)"}},
      {"radius without secret",
       "auth=radius\r\n[radius]\r\nservers=127.0.0.1\r\n[x]\r\n",
       users,
       1,
       {"RADIUS servers 127.0.0.1, but [radius] has no secret"}},
      {"radius",
       "auth=radius\r\n[radius]\r\nservers=127.0.0.1 127.0.0.2\r\nsecret=s\r\n[tunnel-server]\r\n",
       users,
       0,
       {"RADIUS servers 127.0.0.1 127.0.0.2", "settings are sound\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one directory. Without this, "no access.inf" would find the file of the case
    // before it. Removing a file that does not exist is no error.
    std::filesystem::remove(dir_ / "access.inf");
    Settings(c.server, c.users);
    ProgramRun run = RunProgram({kServer, "--check", "-c", dir_.path()});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Both streams are searched together, so the cases do not fix which one carries a message.
    for (const std::string& s : c.said)
      EXPECT_NE((run.out + run.err).find(s), std::string::npos) << s << "\n" << run.out << run.err;
  }
}

TEST_F(ServerDirTest, ConfigDirOptionOverridesTheProgramsOwnDirectory) {
  // The program's own directory holds settings that cannot serve; -c names good ones.
  TempDir own;
  // Running a copy from this directory makes it the program's own, so the bad settings written
  // beside it are the ones found without -c.
  const std::string copy = own / "v6tunneld";
  std::filesystem::copy_file(kServer, copy);
  own.Write("plindor.ini", "[tunnel-server]\r\nlisten=nowhere\r\n");
  Settings("", "alice pw\r\n");
  // Shows that the bad file really is read by default; otherwise the successes below would not
  // prove that the option overrides it.
  EXPECT_EQ(RunProgram({copy, "--check"}).status, 1);  // beside the program in a build tree
  for (const std::string& form : {std::string("-c"), std::string("--config-dir")}) {
    ProgramRun run = RunProgram({copy, "--check", form, dir_.path()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The exit status alone does not tell which file was read; this line does.
    EXPECT_NE(run.out.find("settings: " + dir_.path() + "/plindor.ini\n"), std::string::npos)
        << run.out;
  }
  ProgramRun run = RunProgram({copy, "--check", "--config-dir=" + dir_.path()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // A relative directory is taken from the current directory.
  const std::string cwd = std::filesystem::current_path();
  // The child inherits this directory. It is restored straight after the run, before the
  // expectations, so later tests are not affected.
  std::filesystem::current_path(own.path());
  // Settings opened only dir_ to other accounts; the path to the settings now leads through own,
  // which needs the same permission.
  std::filesystem::permissions(own.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  std::filesystem::create_directory(own / "etc");
  std::filesystem::copy_file(dir_ / "plindor.ini", own / "etc/plindor.ini");
  std::filesystem::copy_file(dir_ / "access.inf", own / "etc/access.inf");
  run = RunProgram({copy, "--check", "-c", "etc"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The relative "etc" must be reported as a full path.
  EXPECT_NE(run.out.find("settings: " + own.path() + "/etc/plindor.ini\n"), std::string::npos)
      << run.out;
}

// Checks the two line formats: a timestamp, name and level by default, and a bare priority prefix
// when standard error is the journal's stream.
TEST_F(ServerDirTest, StderrLinesCarryLevelAndTimestampOrJournalPrefix) {
  Settings("", "alice pw\r\n[lab]\r\nbob pw\r\n");
  {
    RunningProgram server({kServer, "--foreground", "-c", dir_.path()});
    ASSERT_TRUE(server.WaitForErr("listening on")) << server.Err();
    EXPECT_EQ(server.Stop(), 0);
    // Read after Stop, so that the closing "stopped" line is included.
    const std::string err = server.Err();
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z v6tunneld: (error|warning|notice|info): .+)");
    std::size_t start = 0, lines = 0;
    // Each pass checks one line without its newline, then starts again just past it.
    for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_TRUE(std::regex_match(err.substr(start, end - start), line))
          << err.substr(start, end - start);
      ++lines;
    }
    // Keeps the loop from passing on empty output: the users, listening and stopped lines alone
    // make three.
    EXPECT_GE(lines, 3u) << err;
    EXPECT_NE(err.find("info: users: " + dir_.path() + "/access.inf: 2 users, 1 realm\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("info: stopped\n"), std::string::npos) << err;
  }
  // Under journald standard error is the stream JOURNAL_STREAM names (device:inode): "<N>"
  // priority prefixes and no timestamp. A JOURNAL_STREAM of another stream changes nothing.
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "journal" : "another stream");
    // The shell expands this itself. Command substitution redirects only standard output, so
    // descriptor 2 is still the stream the server will inherit, and -L makes stat describe that
    // stream and not the link.
    const std::string stream = same ? "$(stat -L -c %d:%i /proc/self/fd/2)" : "1:1";
    // The program and directory arrive as $0 and $1, so their paths need no quoting inside the
    // script. With exec the server replaces the shell, and the exit status is its own.
    RunningProgram server({"/bin/sh", "-c", "JOURNAL_STREAM=" + stream + " exec \"$0\" -c \"$1\"",
                           kServer, dir_.path()});
    ASSERT_TRUE(server.WaitForErr("listening on")) << server.Err();
    EXPECT_EQ(server.Stop(), 0);
    const std::string err = server.Err();
    if (same) {
      // The users line must open the output; the later ones are matched with the newline before
      // them, so the prefix has to begin a line. 6 is syslog's priority for info.
      EXPECT_EQ(err.rfind("<6>users: ", 0), 0u) << err;
      EXPECT_NE(err.find("\n<6>listening on 127.0.0.1:"), std::string::npos) << err;
      EXPECT_NE(err.find("\n<6>stopped\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("<6>"), std::string::npos) << err;
      EXPECT_NE(err.find(" v6tunneld: info: listening on"), std::string::npos) << err;
    }
  }
}

// The shared engine's datapath, as the server starts in a network namespace of its own: auto
// takes the kernel path, or without CAP_BPF (capsh) says why and carries in user space; kernel
// without CAP_BPF refuses to start.
TEST_F(ServerDirTest, SharedEngineDatapathFallsBackWithoutCapBpfAndSaysWhy) {
  if (geteuid() != 0 || std::system("command -v capsh >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and capsh (libcap2-bin)";
  // The process id keeps test programs running at the same time from sharing a namespace.
  const std::string ns = "v6dp" + std::to_string(getpid());
  // Removed however the test ends.
  struct Namespace {
    // Refers to ns, which is declared earlier and so outlives it. The servers are local to the
    // loop and are gone before the namespace is deleted.
    const std::string& name;
    ~Namespace() { std::system(("ip netns del " + name + " 2>/dev/null").c_str()); }
  } removed{ns};
  // A new namespace starts with its loopback down, and the server has to listen on 127.0.0.1. The
  // guard already exists here, so a failure in the second command still removes the namespace.
  ASSERT_EQ(std::system(("ip netns add " + ns + " && ip -n " + ns + " link set lo up").c_str()), 0);
  struct Case {
    const char* what;
    const char* datapath;
    bool dropBpf;
    const char* said;
    bool starts;
  } cases[] = {
      {"auto", "auto", false, "the pool routed into it; kernel path", true},
      {"auto without CAP_BPF", "auto", true, "the pool routed into it; user-space path: no CAP_BPF",
       true},
      {"user", "user", false, "the pool routed into it; user-space path (datapath=user)", true},
      {"kernel without CAP_BPF", "kernel", true, "no kernel path: no CAP_BPF (datapath=kernel)",
       false},
  };
  // Two shells nest in each run. The outer one receives the namespace, program and directory as
  // $0, $1 and $2 and enters the namespace; the inner one, started directly or by capsh after the
  // capability is dropped, receives program and directory as $0 and $1. Each step uses exec, so
  // the server ends up as the process that was started.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Settings adds its own stack and status lines after these; the first of equal keys counts, so
    // the shared engine is used and not the simulated one.
    Settings(
        std::string("stack=shared\r\nuser=root\r\nstatus=none\r\ndatapath=") + c.datapath + "\r\n",
        "alice pw\r\n");
    // Through a shell, which finds ip and capsh on the PATH.
    RunningProgram server({"/bin/sh", "-c",
                           std::string("exec ip netns exec \"$0\" ") +
                               (c.dropBpf ? "capsh --drop=cap_bpf -- " : "/bin/sh ") +
                               "-c 'exec \"$0\" --foreground -c \"$1\"' \"$1\" \"$2\"",
                           ns, kServer, dir_.path()});
    // Awaited in every case, since the server that refuses to start also gives its reason.
    ASSERT_TRUE(server.WaitForErr(c.said)) << server.Err();
    if (c.starts) {
      EXPECT_TRUE(server.WaitForErr("listening on")) << server.Err();
      EXPECT_EQ(server.Stop(), 0);
    } else {
      // Here Stop collects the status of a refused start, which is 1 and not the 0 of an orderly
      // stop.
      EXPECT_EQ(server.Stop(), 1);
    }
  }
}

}  // namespace
}  // namespace v6tunnel::testing
