// What the keeper's source files share: the state its stop watcher thread shares with the
// loop, and the wall clock and address texts of its log and state file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "headless/tunnel_keeper.h"
#include "platform/service.h"
#include "util/addrtext.h"

namespace v6tunnel {

// What the stop watcher thread shares with the loop; it outlives the keeper when detached.
struct TTunnelKeeper::Shared {
  std::string statePath;
  std::mutex mu;
  int connection = -1;  // our own descriptor of the server connection's socket
  std::atomic<bool> busy{false}, stop{false}, reload{false};
  std::atomic<bool> starting{true};  // until the loop runs
  platform::WakeFd wake;
};

inline std::int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string V4Text(std::uint32_t v4) { return std::string(IPv4ToText(v4).view()); }

}  // namespace v6tunnel
