// The command line of v6tunnel-up.
#pragma once

#include <string>
#include <vector>

namespace v6tunnel {

struct TCommandLine {
  enum Action { kRun, kStatus, kScramble, kHelp, kVersion, kUsageError } action = kUsageError;
  std::string profilePath;  // the profile file to read
  std::string name;         // the name its state goes by
  std::string error;        // kUsageError: what was wrong
  bool verbose = false;     // -v: debug lines too
};

TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The --help text.
std::string UsageText();

}  // namespace v6tunnel
