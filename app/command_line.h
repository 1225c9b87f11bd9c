// What both programs' command lines share: the version line and the refusal of an argument.
#pragma once

#include <cstdio>
#include <string>

#include "version.h"

namespace v6tunnel::cli {

// "<program> 1.0.0 (git 0123456789ab)" on standard output; exit status 0.
inline int PrintVersion(const char* program) {
  std::printf("%s %s (git %s)\n", program, kProjectVersion, kGitCommit);
  return 0;
}

// "<program>: <problem>", the usage line and where help is, on standard error; exit status 2.
inline int Refuse(const char* program, const std::string& problem, const char* usage) {
  std::fprintf(stderr, "%s: %s\nUsage: %s %s\nTry '%s --help' for more information.\n", program,
               problem.c_str(), program, usage, program);
  return 2;
}

// The refusal of an argument nobody takes.
inline int RefuseArgument(const char* program, const char* arg, const char* usage) {
  return Refuse(
      program,
      std::string(arg[0] == '-' ? "unrecognized option '" : "unexpected argument '") + arg + "'",
      usage);
}

}  // namespace v6tunnel::cli
