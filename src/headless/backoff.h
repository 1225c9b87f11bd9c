// Delays between connection attempts: doubling from a first delay up to a longest one, each
// with ±20 % jitter; a refused sign-in waits the longest; a session that lasted long enough
// starts the sequence anew.
#pragma once

#include <functional>

namespace v6tunnel {

class TBackoff {
 public:
  // uniform: a random number in [0, 1) per call.
  TBackoff(double minSeconds, double maxSeconds, double resetAfterSeconds,
           std::function<double()> uniform);

  // The delay before the next attempt, after a failed one.
  double NextDelay(bool refused);
  // A session that was up for `seconds` has ended.
  void SessionEnded(double seconds);
  void Reset() { next_ = min_; }
  void SetLimits(double minSeconds, double maxSeconds, double resetAfterSeconds);

 private:
  double min_, max_, resetAfter_;
  double next_;
  std::function<double()> uniform_;
};

}  // namespace v6tunnel
