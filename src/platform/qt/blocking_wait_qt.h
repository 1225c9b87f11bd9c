// Keeps the windows of the Qt application painted, movable and resizable while a socket call
// of the window thread waits: between the wait's slices it handles window-system, paint and
// timer events and posted events, but no user input (keys and clicks wait until the call has
// returned). Installed on the constructing thread for the object's lifetime.
#pragma once

#include <functional>

#include "platform/socket_wait.h"

namespace v6tunnel::platform {

class TQtBlockingWait final : public TBlockingWaitHook {
 public:
  // `abandon`, asked after each slice, ends the wait when it returns true.
  explicit TQtBlockingWait(std::function<bool()> abandon = {});
  ~TQtBlockingWait() override;

  TQtBlockingWait(const TQtBlockingWait&) = delete;
  TQtBlockingWait& operator=(const TQtBlockingWait&) = delete;

  bool ContinueWaiting() override;
  // True while the events of a wait's slice are being handled.
  bool Waiting() const noexcept { return waiting_; }

 private:
  std::function<bool()> abandon_;
  bool waiting_ = false;
  TBlockingWaitHook* previous_;
};

}  // namespace v6tunnel::platform
