/*
 * Computes waits from two separate sequences, next_ for failures and temporary_ for temporary
 * refusals, both spread by the caller's random source. NextDelay restarts the temporary sequence,
 * while TemporaryDelay leaves next_ alone.
 */
#include "headless/backoff.h"

#include <algorithm>

namespace v6tunnel {

constexpr double kJitter = 0.2;
constexpr double kTemporaryFirst = 2, kTemporaryLast = 16, kTemporaryJitter = 0.5;

TBackoff::TBackoff(double minSeconds, double maxSeconds, double resetAfterSeconds,
                   std::function<double()> uniform)
    : min_(minSeconds),
      max_(std::max(minSeconds, maxSeconds)),
      resetAfter_(resetAfterSeconds),
      next_(minSeconds),
      temporary_(kTemporaryFirst),
      uniform_(std::move(uniform)) {}

void TBackoff::SetLimits(double minSeconds, double maxSeconds, double resetAfterSeconds) {
  min_ = minSeconds;
  max_ = std::max(minSeconds, maxSeconds);
  resetAfter_ = resetAfterSeconds;
  // The sequence keeps its place within the new limits: next_ 32 with a new longest delay of 10
  // becomes 10.
  next_ = std::clamp(next_, min_, max_);
}

double TBackoff::TemporaryDelay(int seconds) {
  const double u = std::clamp(uniform_(), 0.0, 1.0);
  if (seconds > 0) return std::min(max_, seconds * (1 + kJitter * u));
  const double base = temporary_;
  temporary_ = std::min(temporary_ * 2, kTemporaryLast);
  return std::min(max_, base * (1 - kTemporaryJitter + 2 * kTemporaryJitter * u));
}

double TBackoff::NextDelay(bool refused) {
  temporary_ = kTemporaryFirst;
  double base = refused ? max_ : next_;
  next_ = refused ? max_ : std::min(next_ * 2, max_);
  double u = std::clamp(uniform_(), 0.0, 1.0);
  // Jitter comes after the cap: a base of 60 gives 48 to 72 seconds.
  return base * (1 - kJitter + 2 * kJitter * u);
}

void TBackoff::Reset() {
  next_ = min_;
  temporary_ = kTemporaryFirst;
}

void TBackoff::SessionEnded(double seconds) {
  temporary_ = kTemporaryFirst;
  // A shorter session leaves next_ grown, so a connection that keeps dropping still backs off.
  if (seconds >= resetAfter_) next_ = min_;
}

}  // namespace v6tunnel
