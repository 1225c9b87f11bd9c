// Keeps the windows of the Qt application painted, movable and resizable while a socket call
// of the window thread waits: between the wait's slices it handles every event, but holds back
// user input (keys, clicks, shortcuts): those reach their targets, in order, once no wait runs
// any longer, so no handler starts meanwhile. A window closed meanwhile (by the window manager
// too) gets its close event at once. Installed on the constructing thread for the object's
// lifetime.
#pragma once

#include <functional>
#include <memory>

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

  class TInputKeeper;

 private:
  std::function<bool()> abandon_;
  bool waiting_ = false;
  TBlockingWaitHook* previous_;
  std::unique_ptr<TInputKeeper> keeper_;
};

}  // namespace v6tunnel::platform
