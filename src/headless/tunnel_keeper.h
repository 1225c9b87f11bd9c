// Keeps one tunnel up without a window: the window's session controller, driven through its
// view interface by a loop that connects, sends the keep-alives, watches the server
// connection and the system's IPv4 network, and after every failure tears down as the window
// does and tries again after a growing delay. The log goes to standard error, the state to a
// file that the status command reads, readiness and status to the service manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "client/client_view.h"
#include "client/tunnel_client1.h"
#include "headless/backoff.h"
#include "headless/lan_router.h"
#include "headless/profile.h"
#include "headless/state_file.h"
#include "platform/netlink_watch.h"

namespace v6tunnel {

struct TKeeperHooks {
  // Fills the traffic figures and the interface name of the live tunnel.
  std::function<void(const TIPv6Tunnel&, TTunnelState&)> figures;
  // The service manager: ready (with a status line), a new status line, stopping.
  std::function<void(const std::string&)> ready, status;
  std::function<void()> stopping;
  // The profile's "datapath" ("" for auto), before each use of the profile.
  std::function<void(const std::string&)> datapath;
};

class TTunnelKeeper final : private TClientView {
 public:
  TTunnelKeeper(std::string profilePath, std::string statePath, TKeeperHooks hooks);
  ~TTunnelKeeper() override;

  // Reads the profile; false with the reason.
  bool LoadFirstProfile(std::string& error);
  // Waits for SIGTERM, SIGINT and SIGHUP (blocked by the caller) on a thread of its own; a
  // stop before Run's loop ends the process at once. Run starts it when the caller has not.
  void WatchSignals();
  // Runs until SIGTERM or SIGINT; the exit status.
  int Run();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Sent { kConnect, kStartTls, kSignIn, kPing, kQuit, kOther };
  struct Shared;

  // TClientView
  ShortString FieldText(TField field) const override;
  void SetFieldText(TField field, const ShortString& text) override;
  void SetButtonCaption(const ShortString&) override {}
  void SetButtonEnabled(bool) override {}
  void SetStatusText(TStatusBar bar, const ShortString& text) override;
  void SetTimerEnabled(bool enabled) override { timerOn_ = enabled; }
  // The causes the controller notes (the transport chosen, why a step failed) join the log.
  void SessionLogChanged(const TSessionLog& log) override;

  void ApplyProfile();
  void Attempt();
  void OnUp();
  void RunKeepAlive();
  void DropUnrequested();
  void TearDown(const std::string& reason, bool cutReplies);
  void SessionOver(const std::string& reason);
  void ScheduleRetry(bool refused, bool temporary = false);
  void HandleNetEvents(bool up);
  void Reload();
  void Publish();
  void Busy(bool on);
  void ForgetConnection();
  // Router mode: serves the routed prefix on the profile's LAN once the tunnel is up, and
  // stops serving it before or as the tunnel goes.
  void StartLan();
  void StopLan();

  std::string profilePath_, statePath_;
  TKeeperHooks hooks_;
  THeadlessProfile profile_;
  ShortString fields_[3];
  std::unique_ptr<TSessionController> controller_;
  std::shared_ptr<Shared> shared_;
  platform::NetWatch net_;
  std::mt19937_64 rng_;
  TBackoff backoff_;
  TTunnelState state_;
  TLanRouter lan_;

  bool watching_ = false;
  bool timerOn_ = false;
  Sent lastSent_ = Sent::kOther;
  bool awaitingReply_ = false;
  std::string failure_;
  bool refused_ = false;
  bool temporary_ = false;  // the server said to try again later (in retryIn_ s, when known)
  int retryIn_ = 0;

  Clock::time_point nextAttempt_{};
  Clock::time_point upSince_{};
  Clock::time_point keepAliveDue_{};
  std::uint32_t sourceV4_ = 0;
  int sourceLink_ = 0;
  // After the link of the connection went down, attempts wait for the network to come back
  // (or for the longest delay): a connect over a link without carrier would hang.
  int waitingForLink_ = 0;
};

}  // namespace v6tunnel
