// The keeper's watches: the system's IPv4 network, the profile's reload and the stop signals.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headless/keeper_shared.h"
#include "headless/log.h"
#include "headless/tunnel_keeper.h"
#include "platform/files.h"
#include "platform/service.h"
#include "platform/sockets.h"
#include "tunnel/tunnel_serv2.h"

namespace v6tunnel {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

// How long a stop waits for a blocked exchange before it cuts the server connection, and
// then for the cut to take effect before it ends a process that holds no tunnel.
constexpr milliseconds kStopGrace{2000};
constexpr milliseconds kStopCut{2000};

}  // namespace

void TTunnelKeeper::HandleNetEvents(bool up) {
  std::vector<platform::NetEvent> events;
  net_.Read(events);
  std::string reason;
  bool changed = false;
  bool linkDown = false;
  for (const auto& e : events) {
    switch (e.kind) {
      case platform::NetEvent::kAddressRemoved:
        if (up && e.address == sourceV4_) reason = "address " + V4Text(e.address) + " removed";
        break;
      case platform::NetEvent::kAddressAdded:
        changed = true;
        break;
      case platform::NetEvent::kDefaultRouteChanged:
        if (up) reason = "default route changed";
        changed = true;
        break;
      case platform::NetEvent::kLinkDown:
        if (up && e.ifindex == sourceLink_) {
          reason = "the link of " + V4Text(sourceV4_) + " is down";
          linkDown = true;
        }
        break;
      case platform::NetEvent::kLinkUp:
        // Only a link with an IPv4 address can carry the connection (not our tunnels).
        if (e.ifindex == waitingForLink_ || platform::LinkHasIPv4(e.ifindex)) changed = true;
        break;
      case platform::NetEvent::kEventsLost:
        if (up && sourceV4_ && platform::LinkOfIPv4(sourceV4_) == 0)
          reason = "address " + V4Text(sourceV4_) + " removed";
        changed = true;
        break;
    }
  }
  if (up && !reason.empty()) {
    TearDown("network change: " + reason, true);
    if (linkDown) {
      waitingForLink_ = sourceLink_;
      nextAttempt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        duration<double>(profile_.retryMax));
      HeadlessLog(TLogLevel::Notice, "waiting for the network to come back");
      state_.state = "waiting";
      state_.since = WallNow();
      Publish();
    } else {
      HeadlessLog(TLogLevel::Notice, "reconnecting now");
      nextAttempt_ = Clock::now();
    }
  } else if (!up && changed && nextAttempt_ > Clock::now()) {
    HeadlessLog(TLogLevel::Notice, "network changed; trying now");
    waitingForLink_ = 0;
    nextAttempt_ = Clock::now();
  }
}

void TTunnelKeeper::Reload() {
  THeadlessProfile fresh;
  std::string error;
  if (!LoadProfile(profilePath_, fresh, error)) {
    HeadlessLog(TLogLevel::Error, "profile not reloaded: " + error);
    return;
  }
  profile_ = std::move(fresh);
  backoff_.SetLimits(profile_.retryMin, profile_.retryMax, profile_.retryReset);
  backoff_.Reset();
  ApplyProfile();
  HeadlessLog(TLogLevel::Notice, "profile " + profilePath_ + " reloaded; reconnecting");
  if (controller_->SessionState() == ssTunnelUp) TearDown("profile reloaded", false);
  nextAttempt_ = Clock::now();
}

void TTunnelKeeper::WatchSignals() {
  if (watching_) return;
  watching_ = true;
  // The stop watcher: turns the signals into flags and, when a blocked exchange holds the
  // loop, cuts the server connection and finally ends a process that holds no tunnel. Before
  // the loop runs nothing is built yet: a stop ends the process at once.
  std::thread([s = shared_] {
    for (;;) {
      int signo = platform::WaitServiceSignal();
      if (signo == platform::kSignalHup) {
        s->reload = true;
        s->wake.Wake();
        continue;
      }
      if (s->starting) {
        HeadlessLog(TLogLevel::Notice, "stopped while starting");
        platform::ExitNow(0);
      }
      s->stop = true;
      s->wake.Wake();
      auto waitIdle = [&](milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (s->busy && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(milliseconds(20));
        return !s->busy;
      };
      if (waitIdle(kStopGrace)) continue;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        if (s->connection >= 0) platform::SocketShutdown(s->connection, 2);
      }
      if (waitIdle(kStopCut)) continue;
      if (TunnelCount() == 0) {
        HeadlessLog(TLogLevel::Notice, "stopped while connecting");
        platform::DeleteFile(s->statePath);
        platform::ExitNow(0);
      }
    }
  }).detach();
}

}  // namespace v6tunnel
