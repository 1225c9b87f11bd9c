/*
 * Starts a child program with its standard output and error sent to two files in a temporary
 * directory, then polls until it ends. RunProgram does the whole round: spawn, reap, read both
 * files. RunningProgram splits it, so that a test can read the error file while the child lives
 * and end it through Stop or the destructor. A pid of -1 means that there is no child to signal or
 * wait for.
 */
#include "app/program_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace v6tunnel::testing {
namespace {

int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& out, const std::string& err) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // These pointers lead into envs, so envs must be complete by now: a later insertion could move
  // the strings.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns an error number, zero
  // for success.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status, waiting up to timeoutMs; -1 (after SIGKILL) when it did not end in time.
int Reap(int pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG makes waitpid return 0 while the child runs. Death by a signal also gives -1.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait ends and leaves no zombie.
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int timeoutMs) {
  TempDir dir;
  ProgramRun run;
  int pid = Spawn(argv, env, dir / "out", dir / "err");
  if (pid < 0) return run;
  run.status = Reap(pid, timeoutMs);
  run.out = TempDir::Read(dir / "out");
  run.err = TempDir::Read(dir / "err");
  return run;
}

// dir_ is declared before pid_ and so exists when Spawn needs its paths.
RunningProgram::RunningProgram(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env)
    : pid_(Spawn(argv, env, dir_ / "out", dir_ / "err")) {}

RunningProgram::~RunningProgram() { Stop(); }

std::string RunningProgram::Err() const { return TempDir::Read(dir_ / "err"); }

bool RunningProgram::WaitForErr(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Err().find(text) != std::string::npos) return true;
    int status = 0;
    if (pid_ < 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is collected and its number may be reused, so Stop and Signal must not use it
      // again.
      pid_ = -1;
      // The text may have been written between the first look and the exit, so look once more.
      return Err().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int RunningProgram::Stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int status = Reap(pid_, 20000);
  pid_ = -1;
  return status;
}

void RunningProgram::Signal(int signo) {
  if (pid_ > 0) kill(pid_, signo);
}

}  // namespace v6tunnel::testing
