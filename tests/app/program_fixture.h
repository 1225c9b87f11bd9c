// Runs a program to its end (or kills it after a deadline) and keeps what it printed.
#pragma once

#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace v6tunnel::testing {

struct ProgramRun {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string out, err;
};

// The program with these arguments (argv[0] is the program) and extra environment entries
// ("NAME=value"); killed after timeoutMs.
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}, int timeoutMs = 20000);

// A program that keeps running: its standard error goes to a file that can be read meanwhile.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  // Waits (up to 20 s) until standard error holds the text; false on timeout or exit.
  bool WaitForErr(const std::string& text);
  std::string Err() const;
  // SIGTERM, then the exit status (-1 when it had to be killed after 20 s).
  int Stop();
  // Sends the signal while it runs.
  void Signal(int signo);

 private:
  TempDir dir_;
  int pid_ = -1;
};

}  // namespace v6tunnel::testing
