#include "headless/backoff.h"

#include <algorithm>

namespace v6tunnel {

constexpr double kJitter = 0.2;

TBackoff::TBackoff(double minSeconds, double maxSeconds, double resetAfterSeconds,
                   std::function<double()> uniform)
    : min_(minSeconds),
      max_(std::max(minSeconds, maxSeconds)),
      resetAfter_(resetAfterSeconds),
      next_(minSeconds),
      uniform_(std::move(uniform)) {}

void TBackoff::SetLimits(double minSeconds, double maxSeconds, double resetAfterSeconds) {
  min_ = minSeconds;
  max_ = std::max(minSeconds, maxSeconds);
  resetAfter_ = resetAfterSeconds;
  next_ = std::clamp(next_, min_, max_);
}

double TBackoff::NextDelay(bool refused) {
  double base = refused ? max_ : next_;
  next_ = refused ? max_ : std::min(next_ * 2, max_);
  double u = std::clamp(uniform_(), 0.0, 1.0);
  return base * (1 - kJitter + 2 * kJitter * u);
}

void TBackoff::SessionEnded(double seconds) {
  if (seconds >= resetAfter_) next_ = min_;
}

}  // namespace v6tunnel
