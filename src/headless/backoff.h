// Delays between connection attempts: doubling from a first delay up to a longest one, each
// with ±20 % jitter; a refused sign-in waits the longest; a session that lasted long enough
// starts the sequence anew. A temporary refusal (a busy server) waits the seconds it names,
// or a short delay of its own, spread wider so that many clients do not return together.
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
  // The delay after a temporary refusal naming `seconds` (0: none named): those seconds and
  // up to a fifth more, or 2 s doubling per temporary refusal in a row up to 16 s, ±50 %;
  // never beyond the longest delay.
  double TemporaryDelay(int seconds);
  // A session that was up for `seconds` has ended.
  void SessionEnded(double seconds);
  void Reset();
  void SetLimits(double minSeconds, double maxSeconds, double resetAfterSeconds);

 private:
  double min_, max_, resetAfter_;
  double next_;
  double temporary_;
  std::function<double()> uniform_;
};

}  // namespace v6tunnel
