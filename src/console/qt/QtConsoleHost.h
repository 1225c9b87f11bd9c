// The console's window host in Qt: makes a TConsoleView on first use (and the application
// object, when the program has none), and serves the console's window and message calls on
// the Qt event loop of the calling (main) thread. Creating the host touches no Qt object.
#pragma once

#include <QPointer>

#include "console/WinCrt.h"
#include "console/qt/ConsoleView.h"

namespace v6tunnel {

class TQtConsoleHost : public TConsoleHost {
 public:
  TQtConsoleHost();
  ~TQtConsoleHost() override;
  TQtConsoleHost(const TQtConsoleHost&) = delete;
  TQtConsoleHost& operator=(const TQtConsoleHost&) = delete;

  // The open window, or null.
  TConsoleView* View() const { return view_; }

  void CreateWindow(TConsole& console) override;
  void Invalidate(const TPixelRect& r) override;
  void InvalidateAll() override;
  void ScrollClient(int dx, int dy) override;
  void UpdateNow() override;
  void SetScrollRange(TScrollBar bar, int max) override;
  void SetScrollPos(TScrollBar bar, int pos) override;
  void ShowCaret(int x, int y, int width, int height) override;
  void HideCaret() override;
  void Beep() override;
  void SetTitle(std::string_view title) override;
  void SetCloseEnabled(bool on) override;
  void ProcessEvents() override;
  bool WaitEvents() override;

  // The user closed `view`: the console's window is destroyed.
  void ViewClosed(TConsoleView* view);
  // The application object is going away: the window goes with it, without a quit message.
  void ApplicationEnding();

 private:
  TConsole* console_ = nullptr;
  QPointer<TConsoleView> view_;
};

// The console unit's start-up (idempotent): the Qt window host for the program's console, and
// std::cin and std::cout bound to the console. No window and no Qt object is made here; the
// window appears on the first write or read.
void InitWinCrt();

}  // namespace v6tunnel
