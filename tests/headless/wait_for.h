// Polling wait of the headless suites: every wait has a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace v6tunnel::testing {

// True as soon as done() is, polling every 20 ms; done() once more at the limit.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace v6tunnel::testing
