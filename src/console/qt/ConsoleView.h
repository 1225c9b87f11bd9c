// The console window in Qt: a scroll area that paints the console's cells in the system's
// fixed-pitch font and turns its events into the console's window messages.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QRect>

#include "console/WinCrt.h"

namespace v6tunnel {

class TQtConsoleHost;

class TConsoleView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  TConsoleView(TConsole& console, TQtConsoleHost& host);

  const QFont& CellFont() const { return font_; }
  // Cell metrics of the font: maximum character width, height plus leading, ascent.
  int CellWidth() const { return cellWidth_; }
  int CellHeight() const { return cellHeight_; }
  int CellAscent() const { return cellAscent_; }

  void SetCaret(const QRect& r);
  void ClearCaret();
  bool CaretShown() const { return caretShown_; }
  void SetCloseEnabled(bool on);
  bool CloseEnabled() const { return closeEnabled_; }
  void SetBarRange(TScrollBar bar, int max);
  void SetBarPos(TScrollBar bar, int pos);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void scrollContentsBy(int, int) override {}               // the console scrolls the pixels itself
  bool focusNextPrevChild(bool) override { return false; }  // Tab is a key like any other

 private:
  void BarAction(TScrollBar bar, int action);
  void BarMoved(TScrollBar bar, int value);

  TConsole& console_;
  TQtConsoleHost& host_;
  QFont font_;
  int cellWidth_ = 1, cellHeight_ = 1, cellAscent_ = 0;
  QRect caret_;
  bool caretShown_ = false;
  bool closeEnabled_ = true;
  bool settingBars_ = false;  // our own range and position changes are not scroll requests
};

}  // namespace v6tunnel
