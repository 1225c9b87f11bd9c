#include "platform/qt/blocking_wait_qt.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace v6tunnel::platform {
namespace {

// The live objects of this thread, newest last: the newest one is the thread's hook.
thread_local std::vector<TQtBlockingWait*> live;
// Slices of this thread now handling events (of any hook).
thread_local int slicesRunning = 0;

// What a person does with keys, pointer and shortcuts. The window system's own events (close,
// expose, resize, move, focus, enter and leave) are not held back.
bool UserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
      return true;
    default:
      return false;
  }
}

}  // namespace

// While installed on the application, takes copies of the user input it sees and swallows
// it; hands the copies on once no slice runs.
class TQtBlockingWait::TInputKeeper final : public QObject {
 public:
  TInputKeeper() {
    replay_.setInterval(0);
    QObject::connect(&replay_, &QTimer::timeout, this, [this] { Replay(); });
  }

  bool eventFilter(QObject* target, QEvent* event) override {
    if (!UserInput(event->type())) return false;
    held_.emplace_back(QPointer<QObject>(target), std::unique_ptr<QEvent>(event->clone()));
    if (!replay_.isActive()) replay_.start();
    return true;
  }

 private:
  // Runs from the event loop; a slice's own handling of events only re-arms it.
  void Replay() {
    if (slicesRunning > 0) return;
    replay_.stop();
    // One at a time: input held by a wait that a replayed event starts queues behind the rest.
    while (!held_.empty() && slicesRunning == 0) {
      auto [target, event] = std::move(held_.front());
      held_.pop_front();
      if (target) QCoreApplication::sendEvent(target, event.get());
    }
    if (!held_.empty() && !replay_.isActive()) replay_.start();
  }

  QTimer replay_;
  std::deque<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};

TQtBlockingWait::TQtBlockingWait(std::function<bool()> abandon)
    : abandon_(std::move(abandon)),
      previous_(BlockingWaitHook()),
      keeper_(std::make_unique<TInputKeeper>()) {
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
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return true;
  waiting_ = true;
  ++slicesRunning;
  // All events, so that a close from the window manager (which the toolkit counts as user
  // input) arrives; the keeper holds back the input itself.
  app->installEventFilter(keeper_.get());
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  app->removeEventFilter(keeper_.get());
  --slicesRunning;
  waiting_ = false;
  return !(abandon_ && abandon_());
}

}  // namespace v6tunnel::platform
