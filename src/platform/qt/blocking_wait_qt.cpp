#include "platform/qt/blocking_wait_qt.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <vector>

namespace v6tunnel::platform {
namespace {

// The live objects of this thread, newest last: the newest one is the thread's hook.
thread_local std::vector<TQtBlockingWait*> live;

}  // namespace

TQtBlockingWait::TQtBlockingWait(std::function<bool()> abandon)
    : abandon_(std::move(abandon)), previous_(BlockingWaitHook()) {
  live.push_back(this);
  SetBlockingWaitHook(this);
}

TQtBlockingWait::~TQtBlockingWait() {
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  if (BlockingWaitHook() != this) return;  // a hook installed later stays
  SetBlockingWaitHook(live.empty() ? previous_ : live.back());
}

bool TQtBlockingWait::ContinueWaiting() {
  if (abandon_ && abandon_()) return false;
  waiting_ = true;
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  waiting_ = false;
  return !(abandon_ && abandon_());
}

}  // namespace v6tunnel::platform
