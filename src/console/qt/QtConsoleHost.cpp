/*
 * Carries the console's window calls to a single TConsoleView and reports the end of that view
 * back to the console. CreateWindow has to come first: while view_ is null, the drawing,
 * scrolling, caret and title calls have no effect. A window ends in one of two ways: ViewClosed
 * leads to the console's OnDestroy, while ApplicationEnding, run by a Qt post routine for each
 * host in a shared list, deletes the view and leads to Reset.
 */
#include "console/qt/QtConsoleHost.h"

#include <QApplication>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <vector>

#include "console/ConsoleStream.h"

namespace v6tunnel {
namespace {

// Never freed, so the list still exists when a host or the post routine needs it during static
// destruction.
std::vector<TQtConsoleHost*>& Hosts() {
  static auto* hosts = new std::vector<TQtConsoleHost*>;
  return *hosts;
}

void ApplicationEnding() {
  for (TQtConsoleHost* host : Hosts()) host->ApplicationEnding();
}

// The application object (made here, for good, when the program has none); false when the
// program's application object cannot show widgets.
bool EnsureApplication() {
  static QCoreApplication* watched = nullptr;
  if (!QCoreApplication::instance()) {
    // QApplication keeps references to argc and argv, so both must live as long as it does.
    static int argc = 1;
    static char name[] = "v6tunnel";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  // Qt runs a post routine once, as the application object is destroyed, so a later application
  // object needs its own registration.
  if (watched != QCoreApplication::instance()) {
    watched = QCoreApplication::instance();
    qAddPostRoutine(ApplicationEnding);
  }
  return true;
}

QString Latin1(std::string_view s) {
  return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

TQtConsoleHost::TQtConsoleHost() { Hosts().push_back(this); }

TQtConsoleHost::~TQtConsoleHost() {
  auto& hosts = Hosts();
  hosts.erase(std::remove(hosts.begin(), hosts.end(), this), hosts.end());
  if (view_ && QCoreApplication::instance()) delete view_.data();
}

void TQtConsoleHost::CreateWindow(TConsole& console) {
  console_ = &console;
  if (!EnsureApplication()) return;  // the console stays without a window
  auto* view = new TConsoleView(console, *this);
  // Set before the console is called, so that what OnCreate asks of the host reaches the view.
  view_ = view;
  // The size-limit query: cell metrics first, then the limits of the whole buffer.
  console.SetCellMetrics(view->CellWidth(), view->CellHeight(), view->CellAscent());
  console.OnCreate();
  const int bar = view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
  const QScreen* screen = view->screen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  const TSizeLimits l =
      ConsoleSizeLimits(console.Columns(), console.Rows(), console.CellWidth(),
                        console.CellHeight(), {bar, bar, avail.width(), avail.height(), 0, 0, 0});
  view->setMaximumSize(l.MaxWidth, l.MaxHeight);
  // The maximum wins where a small buffer puts it below the minimum: a minimum of 200 and a
  // maximum of 150 give 150.
  view->setMinimumSize(std::min(l.MinWidth, l.MaxWidth), std::min(l.MinHeight, l.MaxHeight));
  view->setWindowTitle(Latin1(console.ConsoleTitle.view()));
  const TConsolePlacement& p = console.ConsolePlacement;
  view->resize(p.Width != kUseDefault ? p.Width : l.MaxWidth,
               p.Height != kUseDefault ? p.Height : l.MaxHeight);
  if (p.Left != kUseDefault && p.Top != kUseDefault) view->move(p.Left, p.Top);
  view->showMaximized();
  console.OnSize(view->viewport()->width(), view->viewport()->height());
  view->viewport()->repaint();
}

void TQtConsoleHost::Invalidate(const TPixelRect& r) {
  if (view_) view_->viewport()->update(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
}

void TQtConsoleHost::InvalidateAll() {
  if (view_) view_->viewport()->update();
}

void TQtConsoleHost::ScrollClient(int dx, int dy) {
  if (view_) view_->viewport()->scroll(dx, dy);
}

void TQtConsoleHost::UpdateNow() {
  // Sends only the update requests posted to the view; keys and close events stay queued.
  if (view_) QCoreApplication::sendPostedEvents(view_, QEvent::UpdateRequest);
}

void TQtConsoleHost::SetScrollRange(TScrollBar bar, int max) {
  if (view_) view_->SetBarRange(bar, max);
}

void TQtConsoleHost::SetScrollPos(TScrollBar bar, int pos) {
  if (view_) view_->SetBarPos(bar, pos);
}

void TQtConsoleHost::ShowCaret(int x, int y, int width, int height) {
  if (view_) view_->SetCaret(QRect(x, y, width, height));
}

void TQtConsoleHost::HideCaret() {
  if (view_) view_->ClearCaret();
}

void TQtConsoleHost::Beep() { QApplication::beep(); }

void TQtConsoleHost::SetTitle(std::string_view title) {
  if (view_) view_->setWindowTitle(Latin1(title));
}

void TQtConsoleHost::SetCloseEnabled(bool on) {
  if (view_) view_->SetCloseEnabled(on);
}

void TQtConsoleHost::ProcessEvents() {
  if (!QCoreApplication::instance()) return;
  QCoreApplication::processEvents();
  // processEvents alone does not carry out deleteLater when no event loop runs around it, so a
  // closed view is freed here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool TQtConsoleHost::WaitEvents() {
  if (!view_ || !QCoreApplication::instance()) return false;  // no window: no key can come
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

void TQtConsoleHost::ViewClosed(TConsoleView* view) {
  if (view != view_) return;
  // Cleared before OnDestroy, so host calls made from there find no window. deleteLater lets the
  // view finish an event handler it may still be in.
  view_ = nullptr;
  view->deleteLater();
  if (console_) console_->OnDestroy();
}

void TQtConsoleHost::ApplicationEnding() {
  if (!view_) return;
  // Deleted at once, since no event loop will run again to carry out a deleteLater.
  delete view_.data();
  view_ = nullptr;
  if (console_) console_->Reset();
}

void InitWinCrt() {
  static auto* host = new TQtConsoleHost;  // the console's window class; lives for good
  StartWinCrt(host);
}

}  // namespace v6tunnel
