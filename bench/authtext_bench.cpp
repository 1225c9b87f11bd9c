// FindUserLine over an access.inf of 100,000 users, the last one looked up, beside
// `grep -m1` finding the same line in the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "auth/authtext.h"
#include "config/windosex.h"

// Looks up the last of the generated users, user99999, so both searches have to pass every earlier
// line of the file. One benchmark calls FindUserLine in this process. The other starts a grep per
// iteration, so its wall time includes creating the process and waiting for it. Both reach the
// same Database through Db(), which writes the file before any timing starts and also sets the
// program path that the in-process lookup depends on.
extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kUsers = 100000;

// UserLine(7) gives "user7 pw7 /srv/ftp/user7=rw /srv/ftp/pub=r ; User 7". The file writer and the
// expected result share this function, so they agree byte for byte; the CR LF is added only on
// writing and must not appear in what FindUserLine returns.
std::string UserLine(int i) {
  const std::string n = std::to_string(i);
  return "user" + n + " pw" + n + " /srv/ftp/user" + n + "=rw /srv/ftp/pub=r ; User " + n;
}

// A lowercase temporary program directory holding the database.
struct Database {
  Database() {
    dir = "/tmp/v6auth-bench-" + std::to_string(::getpid());
    fs::create_directories(dir);
    std::ofstream out(dir + "/access.inf", std::ios::binary);
    out << "# bench database\r\n";
    for (int i = 0; i < kUsers; ++i) out << UserLine(i) << "\r\n";
    out.close();
    v6tunnel::windosex_testing::SetProgramPath(v6tunnel::ShortString(dir + "/v6tunnel"));
  }
  ~Database() { fs::remove_all(dir); }
  std::string dir;
};

// The static is built on the first call and shared after that, so repeated runs of a benchmark
// don't write the file again. Its destructor removes the directory at normal exit.
Database& Db() {
  static Database db;
  return db;
}

void BM_FindUserLine_LastOf100k(benchmark::State& state) {
  // Called only for its effect: the file and the program path must be in place before the loop.
  Db();
  const v6tunnel::ShortString user("user" + std::to_string(kUsers - 1));
  const std::string expected = UserLine(kUsers - 1);
  for (auto _ : state) {
    v6tunnel::ShortString line = v6tunnel::TAuthText::FindUserLine(user, "");
    if (line.str() != expected) state.SkipWithError("user not found");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FindUserLine_LastOf100k)->Unit(benchmark::kMicrosecond);

void BM_GrepM1_LastOf100k(benchmark::State& state) {
  const std::string file = Db().dir + "/access.inf";
  // The space ends the name. -F matches anywhere in a line, so "user1" alone would also hit
  // "user10".
  const std::string pattern = "user" + std::to_string(kUsers - 1) + " ";
  char* argv[] = {const_cast<char*>("grep"),
                  const_cast<char*>("-m1"),
                  const_cast<char*>("-F"),
                  const_cast<char*>("-e"),
                  const_cast<char*>(pattern.c_str()),
                  const_cast<char*>(file.c_str()),
                  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double childCpuUs = 0;
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "grep", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("grep not found");
      break;
    }
    int status = 0;
    struct rusage usage {};
    // wait4 instead of waitpid, because it also returns the CPU time of this one child.
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("grep failed");
    childCpuUs += usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec +
                  usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The bench's own CPU column leaves out the child: report grep's CPU time per run.
  state.counters["grep_cpu_us"] =
      benchmark::Counter(childCpuUs / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GrepM1_LastOf100k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
