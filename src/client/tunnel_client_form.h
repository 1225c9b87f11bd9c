// TTunnelClientForm: the client's one window (Qt, from tunnel_client_form.ui). It shows the
// session controller's texts and hands it the window's events one at a time: an event that
// arrives while a handler still runs waits until that handler has returned. While a handler's
// socket call waits, the window is painted, moved and resized; closing it then ends that wait
// and every later one of the handler, which fails as a read or write failure would.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "client/client_view.h"
#include "client/tunnel_client1.h"
#include "platform/qt/blocking_wait_qt.h"

class QAction;
class QStatusBar;

namespace Ui {
class TTunnelClientForm;
}

namespace v6tunnel {

class TSessionLogView;

class TTunnelClientForm : public QDialog, public TClientView {
  Q_OBJECT

 public:
  // Creates the controls and runs FormCreate; a settings error shows in the error box and the
  // window still opens idle.
  explicit TTunnelClientForm(TSessionOptions options = {}, QWidget* parent = nullptr);
  ~TTunnelClientForm() override;

  TSessionController& Controller() { return controller_; }
  QTimer* Timer1 = nullptr;  // 10000 ms, off until the tunnel is up

  ShortString FieldText(TField field) const override;
  void SetFieldText(TField field, const ShortString& text) override;
  void SetButtonCaption(const ShortString& caption) override;
  void SetButtonEnabled(bool enabled) override;
  void SetStatusText(TStatusBar bar, const ShortString& text) override;
  void SetTimerEnabled(bool enabled) override;
  void SessionLogChanged(const TSessionLog& log) override;

  // The session log's window (context menu "Log" of the status bars, or Ctrl+L).
  void ShowLog();
  TSessionLogView* LogView() const { return logView_; }  // null until first shown
  QAction* LogAction = nullptr;
  // The status bar's tooltip as plain text: the last session's failure first, then the bar's
  // whole text when it does not fit, then the latest lines of the log.
  QString StatusToolTip(TStatusBar bar) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // Runs the handler now, or, while another runs, queues `replay` for when it has returned.
  // An error that escapes the handler is shown in the application's error box.
  bool RunHandler(const std::function<void()>& handler, std::function<void()> replay);
  void OnButton();
  void OnTimer();
  void RunDeferred();
  void FitOuterSize();
  QStatusBar* Bar(TStatusBar bar) const;
  void UpdateToolTips();

  std::unique_ptr<Ui::TTunnelClientForm> ui_;
  TSessionController controller_;
  bool busy_ = false;
  bool closing_ = false;      // closed during a wait: the handler's waits end at once
  bool tickWaiting_ = false;  // a tick waits for the running handler
  platform::TQtBlockingWait waitHook_{[this] { return closing_; }};
  std::vector<std::function<void()>> deferred_;
  TSessionLogView* logView_ = nullptr;
};

}  // namespace v6tunnel
