// Places for connections not yet signed in: counted per source address, per IPv4 /24 and in
// all. When every place is taken, the connection that has waited longest for a line in the
// most crowded /24 gives way to the new one; a connection whose sign-in is under way never
// does. Times are passed in, so tests need no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "util/addrtext.h"

namespace v6tunnel {

struct TSlotLimits {
  int perSource = 8;    // connections not yet signed in from one address
  int perNetwork = 32;  // from one IPv4 /24
  int total = 256;      // in all
};

class TSignInSlots {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Admit { Ok, PerSource, PerNetwork, Total };

  explicit TSignInSlots(const TSlotLimits& limits) : limits_(limits) {}

  // Counts connection `id` (not 0) from `source`, idle since `now`, unless a limit stops it.
  // When all places are taken, `evicted` names the connection that gave way (0: none); it no
  // longer counts.
  Admit Open(std::uint64_t id, IPv4Value source, TimePoint now, std::uint64_t& evicted);
  // A sign-in of the connection is under way: it keeps its place.
  void Busy(std::uint64_t id);
  // The connection waits for a line again, since `now`.
  void Idle(std::uint64_t id, TimePoint now);
  // The connection signed in or ended.
  void Close(std::uint64_t id);
  int Count() const;

 private:
  struct Entry {
    IPv4Value source = 0;
    std::uint32_t network = 0;
    TimePoint since{};
    bool idle = true;
  };
  struct Network {
    int count = 0;
    std::set<std::pair<TimePoint, std::uint64_t>> idle;  // oldest first
  };
  static std::uint32_t NetworkOf(IPv4Value source);
  void Count(std::uint32_t network, int delta);
  void Remove(std::map<std::uint64_t, Entry>::iterator it);
  std::uint64_t Victim() const;

  TSlotLimits limits_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::map<IPv4Value, int> perSource_;
  std::map<std::uint32_t, Network> networks_;
  std::set<std::pair<int, std::uint32_t>> crowded_;  // (count, /24), most crowded last
};

}  // namespace v6tunnel
