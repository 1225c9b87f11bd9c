// Steps that each wait on the kernel (a grace period after a detach or a device's close) run
// side by side, so that together they take about as long as the longest one.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace v6tunnel::platform {

// Runs each step on a thread of its own (on the calling thread where none can be had) and
// returns once all have returned.
inline void SideBySide(const std::vector<std::function<void()>>& steps) {
  std::vector<std::thread> threads;
  for (const auto& step : steps) {
    try {
      threads.emplace_back(step);
    } catch (...) {
      step();
    }
  }
  for (auto& t : threads) t.join();
}

}  // namespace v6tunnel::platform
