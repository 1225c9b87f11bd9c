// Limits on unauthenticated connections and on guessing: connections not yet signed in are
// counted per source address and in all; failed sign-ins make later attempts of the same
// source address and of the same user name wait, the wait doubling per failure up to a
// ceiling, and are forgotten after a quiet period. Times are passed in, so tests need no
// clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "util/addrtext.h"

namespace v6tunnel {

struct TGuardLimits {
  int perSource = 8;                 // unauthenticated connections of one source address
  int total = 64;                    // unauthenticated connections in all
  std::uint32_t delayMs = 2000;      // the wait after a first failure
  std::uint32_t delayMaxMs = 60000;  // the longest wait
  std::uint32_t forgetMs = 600000;   // failures are forgotten after this long without one
  std::size_t maxRecords = 65536;    // failure records kept at most
};

class TSignInGuard {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Admit { Ok, PerSource, Total };

  explicit TSignInGuard(const TGuardLimits& limits) : limits_(limits) {}

  // Counts a new unauthenticated connection unless a limit is reached.
  Admit Open(IPv4Value source);
  // The connection signed in or ended (once per successful Open).
  void Close(IPv4Value source);
  int Unauthenticated() const;

  // When a sign-in of `user` (lowercased) from `source` may be checked: `at` is now or later.
  // False when that lies more than the longest wait ahead: refuse without checking.
  bool Schedule(IPv4Value source, const std::string& user, TimePoint now, TimePoint& at);
  // A refused sign-in; an empty user counts against the source only.
  void Failed(IPv4Value source, const std::string& user, TimePoint now);
  // The user proved its password: its own record goes (the source's stays).
  void Succeeded(const std::string& user);
  std::size_t Records() const;

 private:
  struct Record {
    int failures = 0;
    TimePoint next{};  // no attempt is checked before this
  };
  Record* Find(const std::string& key, TimePoint now);
  void Penalise(const std::string& key, TimePoint now);
  void Prune(TimePoint now);

  TGuardLimits limits_;
  mutable std::mutex mu_;
  std::map<IPv4Value, int> perSource_;
  int total_ = 0;
  std::map<std::string, Record> records_;  // "s" + address bytes, or "u" + user name
};

}  // namespace v6tunnel
