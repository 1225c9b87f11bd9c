// The log view: a small window beside the client window that lists the session log, one
// entry a line with its local time, and follows it while open. Esc closes it.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include "client/session_log.h"

class QPlainTextEdit;

namespace v6tunnel {

// One entry as the log view and the tooltips show it: "HH:mm:ss.zzz  text"; a state as
// "[text]", followed by the session's failure after a failed session; a cause indented.
QString LogEntryText(const TLogEntry& entry);

// Where a window of outer size `size` opens beside the window `beside` (outer frames) on the
// screen area `screen`: right of it, else left, below or above, else over it; always whole on
// the screen (cut to the screen's size where it is larger). The frame's top left corner.
QPoint PlaceBeside(const QRect& beside, const QSize& size, const QRect& screen);

class TSessionLogView : public QDialog {
  Q_OBJECT

 public:
  explicit TSessionLogView(QWidget* parent);

  void Show(const TSessionLog& log);  // shows the log (and the window) and scrolls to its end
  void Refresh(const TSessionLog& log);
  QString Text() const;

 private:
  QPlainTextEdit* text_;
};

}  // namespace v6tunnel
