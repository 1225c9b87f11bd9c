// Limits on guessing: failed sign-ins make later attempts wait. Three records per failure:
// the address with the name (its wait doubles up to the longest), the address alone and the
// name alone (their waits double up to a short ceiling and space the attempts they let through
// one wait apart: a name always, an address while its failures are recent). No wait adds to
// another: each is a time from the last failure. An attempt whose turn lies further ahead than it
// may be held is refused at once with the seconds to wait. Records are forgotten after a quiet
// period. Times are passed in, so tests need no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "util/addrtext.h"

namespace v6tunnel {

struct TGuardLimits {
  std::uint32_t delayMs = 2000;      // the wait after a first failure
  std::uint32_t delayMaxMs = 60000;  // the longest wait of one address guessing one name
  std::uint32_t sharedMaxMs = 4000;  // the longest wait of a name, or of an address
  std::uint32_t holdMaxMs = 10000;   // an attempt is held at most this long for its turn
  std::uint32_t forgetMs = 600000;   // failures are forgotten after this long without one
  std::size_t maxRecords = 65536;    // failure records kept at most
};

class TSignInGuard {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // When a sign-in may be checked: at `at` (now or within the hold), or refused unchecked
  // (`refused`) with `seconds` to wait before the next try.
  struct Turn {
    bool refused = false;
    TimePoint at{};
    int seconds = 0;
  };

  explicit TSignInGuard(const TGuardLimits& limits) : limits_(limits) {}

  // The turn of a sign-in of `user` (lowercased) from `source`; a turn that is held takes a
  // place in the line of the records that hold it.
  Turn Schedule(IPv4Value source, const std::string& user, TimePoint now);
  // A refused sign-in; an empty user counts against the source only.
  void Failed(IPv4Value source, const std::string& user, TimePoint now);
  // The user proved its password from `source`: the name's records go (the address's stays).
  void Succeeded(IPv4Value source, const std::string& user);
  std::size_t Records() const;

 private:
  struct Record {
    int failures = 0;
    TimePoint next{};  // no attempt is checked before this
    TimePoint last{};  // the last failure
  };
  Record* Find(const std::string& key, TimePoint now);
  void Penalise(const std::string& key, std::uint32_t ceilingMs, TimePoint now);
  std::chrono::milliseconds Delay(int failures, std::uint32_t ceilingMs) const;
  void Prune(TimePoint now);

  TGuardLimits limits_;
  mutable std::mutex mu_;
  // "p" + address bytes + name, "s" + address bytes, "u" + name.
  std::map<std::string, Record> records_;
};

}  // namespace v6tunnel
