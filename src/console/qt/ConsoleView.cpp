/*
 * Shows a TConsole in a Qt scroll area and turns Qt events into the console's messages. Keys,
 * wheel steps, scroll-bar moves, focus and size changes go to the console, which alone decides
 * where the view stands; the bars are then set to follow it. Painting runs the other way:
 * paintEvent hands the exposed rectangle to the console, which calls back with runs of cells in
 * one attribute. The caret is not a widget but a rectangle inverted on top of the finished cells.
 * Setting a bar from code is flagged by settingBars_, so that it does not come back as a user's
 * scroll.
 */
#include "console/qt/ConsoleView.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>

#include "console/qt/QtConsoleHost.h"

namespace v6tunnel {
namespace {

QColor Colour(unsigned colour) {
  const std::uint32_t rgb = ConsoleRgb(colour);
  return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Bytes are Latin-1; the ones that would take no room in a text run are shown as stand-ins.
char16_t Glyph(unsigned char c) {
  if (c >= 0x7F && c <= 0x9F) return u' ';  // control codes
  if (c == 0xAD) return u'-';               // soft hyphen
  return c;
}

// Draws a run as one filled background and one text call. This lines up with the cells only
// because the view's font advances by exactly one cell per character.
class QtCellPainter : public TCellPainter {
 public:
  QtCellPainter(QPainter& p, int width, int height, int ascent)
      : p_(p), width_(width), height_(height), ascent_(ascent) {}
  void DrawRun(int x, int y, std::uint8_t attr, const char* text, int count) override {
    p_.fillRect(x, y, count * width_, height_, Colour(attr >> 4));
    // The string can start uninitialized because the loop below fills every position.
    QString s(count, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) s[i] = QChar(Glyph(static_cast<unsigned char>(text[i])));
    p_.setPen(Colour(attr & 15));
    p_.drawText(x, y + ascent_, s);
  }

 private:
  QPainter& p_;
  int width_, height_, ascent_;
};

// Returns 0 for keys that have no console code; keyPressEvent then skips OnKeyDown.
std::uint8_t VirtualKey(int key, bool ctrl) {
  switch (key) {
    case Qt::Key_Left:
      return vkLeft;
    case Qt::Key_Right:
      return vkRight;
    case Qt::Key_Up:
      return vkUp;
    case Qt::Key_Down:
      return vkDown;
    case Qt::Key_PageUp:
      return vkPrior;
    case Qt::Key_PageDown:
      return vkNext;
    case Qt::Key_Home:
      return vkHome;
    case Qt::Key_End:
      return vkEnd;
    case Qt::Key_Cancel:
      return vkCancel;
    case Qt::Key_Pause:
      return ctrl ? vkCancel : 0;
    default:
      return 0;
  }
}

// The character a key press types, or -1.
int TypedChar(const QKeyEvent& e, bool ctrl) {
  const int key = e.key();
  // Ctrl with a letter gives its control code: Ctrl+A is 1, Ctrl+C is 3 and Ctrl+Z is 26, the mark
  // that can end line input.
  if (ctrl && key >= Qt::Key_A && key <= Qt::Key_Z) return key - Qt::Key_A + 1;
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return 13;
    case Qt::Key_Backspace:
      return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return 9;
    case Qt::Key_Escape:
      return 27;
    case Qt::Key_Delete:
      return -1;
    default:
      break;
  }
  // Break also types a 3. It reaches the key queue only when break keys are off, since OnKeyDown
  // otherwise ends the program first.
  if (VirtualKey(key, ctrl) == vkCancel) return 3;
  const QString text = e.text();
  // A cell holds one byte, so only a single character below 256 is accepted; longer text and other
  // characters type nothing.
  if (text.size() == 1 && text[0].unicode() >= 32 && text[0].unicode() < 256 &&
      text[0].unicode() != 127) {
    return text[0].unicode();
  }
  return -1;
}

}  // namespace

TConsoleView::TConsoleView(TConsole& console, TQtConsoleHost& host)
    : console_(console), host_(host) {
  setAttribute(Qt::WA_QuitOnClose, false);  // the program decides when it ends
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);  // no background: every pixel is painted
  viewport()->setAutoFillBackground(false);

  font_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font_.setStyleStrategy(QFont::NoAntialias);
  // Kerning would move glyphs by their neighbours and break the column grid.
  font_.setKerning(false);
  const QFontMetrics fm(font_);
  cellWidth_ = std::max(1, fm.maxWidth());
  cellHeight_ = std::max(1, fm.height() + std::max(0, fm.leading()));
  cellAscent_ = fm.ascent();
  // Every glyph advances by one cell, so a run of cells is one text call.
  const qreal advance = QFontMetricsF(font_).horizontalAdvance(QLatin1Char('M'));
  // Absolute spacing is added after each character: a cell of 8 pixels and an advance of 7 give 1
  // extra pixel.
  if (advance != cellWidth_) font_.setLetterSpacing(QFont::AbsoluteSpacing, cellWidth_ - advance);

  for (TScrollBar bar : {sbHorizontal, sbVertical}) {
    QScrollBar* b = bar == sbHorizontal ? horizontalScrollBar() : verticalScrollBar();
    b->setTracking(false);  // a dragged thumb scrolls when it is let go
    // Arrow, page and end actions arrive through actionTriggered, before the bar's value changes;
    // a released thumb arrives through valueChanged.
    connect(b, &QAbstractSlider::actionTriggered, this, [this, bar](int a) { BarAction(bar, a); });
    connect(b, &QAbstractSlider::valueChanged, this, [this, bar](int v) { BarMoved(bar, v); });
  }
}

void TConsoleView::SetCaret(const QRect& r) {
  // The old place is repainted as well, or the caret would remain visible there after a move.
  if (caretShown_) viewport()->update(caret_);
  caret_ = r;
  caretShown_ = true;
  viewport()->update(caret_);
}

void TConsoleView::ClearCaret() {
  if (!caretShown_) return;
  caretShown_ = false;
  viewport()->update(caret_);
}

void TConsoleView::SetCloseEnabled(bool on) {
  if (on == closeEnabled_) return;
  closeEnabled_ = on;
  const bool visible = isVisible();
  setWindowFlag(Qt::WindowCloseButtonHint, on);
  // Qt hides a window when its flags change, so one that was visible has to be shown again. The
  // early return above avoids this when nothing changes.
  if (visible) show();
}

void TConsoleView::SetBarRange(TScrollBar bar, int max) {
  // A smaller range can force the bar to a new value and raise valueChanged; the flag makes
  // BarMoved ignore it.
  settingBars_ = true;
  (bar == sbHorizontal ? horizontalScrollBar() : verticalScrollBar())->setRange(0, max);
  settingBars_ = false;
}

void TConsoleView::SetBarPos(TScrollBar bar, int pos) {
  settingBars_ = true;
  (bar == sbHorizontal ? horizontalScrollBar() : verticalScrollBar())->setValue(pos);
  settingBars_ = false;
}

void TConsoleView::BarAction(TScrollBar bar, int action) {
  QScrollBar* b = bar == sbHorizontal ? horizontalScrollBar() : verticalScrollBar();
  int code;
  switch (action) {
    case QAbstractSlider::SliderSingleStepSub:
      code = saLineUp;
      break;
    case QAbstractSlider::SliderSingleStepAdd:
      code = saLineDown;
      break;
    case QAbstractSlider::SliderPageStepSub:
      code = saPageUp;
      break;
    case QAbstractSlider::SliderPageStepAdd:
      code = saPageDown;
      break;
    case QAbstractSlider::SliderToMinimum:
      code = saTop;
      break;
    case QAbstractSlider::SliderToMaximum:
      code = saBottom;
      break;
    default:
      return;  // thumb tracking: the thumb follows the mouse until it is let go
  }
  // Qt has already moved the slider position but not yet the value. Putting the position back
  // cancels Qt's own step, so the view does not move twice.
  b->setSliderPosition(b->value());  // the console decides where the view goes
  console_.ScrollRequest(bar, code, 0);
}

void TConsoleView::BarMoved(TScrollBar bar, int value) {
  if (settingBars_) return;
  console_.ScrollRequest(bar, saThumbPosition, value);
  // ScrollView leaves the bar alone when the view does not change, so the bar is corrected here.
  // With a range of 1 over a buffer that fits, a thumb dropped at 1 goes back to 0.
  const int view = bar == sbHorizontal ? console_.ViewColumn : console_.ViewRow;
  if (value != view) SetBarPos(bar, view);  // clamped
}

void TConsoleView::paintEvent(QPaintEvent* e) {
  QPainter p(viewport());
  p.setFont(font_);
  const QRect r = e->rect();
  QtCellPainter painter(p, cellWidth_, cellHeight_, cellAscent_);
  // The right and bottom edges are computed from width and height because QRect's right() and
  // bottom() name the last pixel inside, while TPixelRect's edges are exclusive.
  console_.OnPaint({r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}, painter);
  // Past the buffer's edge (a partial cell): black, not stale pixels.
  QRegion outside(r);
  if (console_.WindowCreated()) {
    outside -= QRect(-console_.ViewColumn * cellWidth_, -console_.ViewRow * cellHeight_,
                     console_.Columns() * cellWidth_, console_.Rows() * cellHeight_);
  }
  for (const QRect& o : outside) p.fillRect(o, Qt::black);
  if (caretShown_ && r.intersects(caret_)) {
    // XOR with white inverts what is below, so the caret shows on any colour. It must come last,
    // over freshly drawn cells, since a second XOR on the same pixels would erase it.
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    p.fillRect(caret_, Qt::white);
  }
}

void TConsoleView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  // OnSize comes before the page steps, which read the visible columns and rows it computes.
  console_.OnSize(viewport()->width(), viewport()->height());
  horizontalScrollBar()->setPageStep(std::max(1, console_.VisibleColumns()));
  verticalScrollBar()->setPageStep(std::max(1, console_.VisibleRows()));
}

void TConsoleView::keyPressEvent(QKeyEvent* e) {
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  e->accept();
  // One press can do both: the key code goes first to scroll or break, then any character it types
  // is queued. Arrow keys scroll and type nothing.
  if (const std::uint8_t vk = VirtualKey(e->key(), ctrl)) console_.OnKeyDown(vk, ctrl);
  const int ch = TypedChar(*e, ctrl);
  if (ch >= 0) console_.OnChar(static_cast<char>(ch));
}

void TConsoleView::wheelEvent(QWheelEvent* e) {
  // A usual notch of 120 gives 3 line steps; a positive delta scrolls up.
  const int lines = e->angleDelta().y() / 40;  // three lines a notch
  for (int i = 0; i < std::abs(lines); ++i) {
    console_.ScrollRequest(sbVertical, lines > 0 ? saLineUp : saLineDown, 0);
  }
  e->accept();
}

void TConsoleView::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  console_.OnSetFocus();
}

void TConsoleView::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  console_.OnKillFocus();
}

void TConsoleView::closeEvent(QCloseEvent* e) {
  // Close is refused while the console has it disabled; the inactive wait enables it, so the user
  // can then dismiss the finished program's window.
  if (!closeEnabled_) {
    e->ignore();
    return;
  }
  e->accept();
  host_.ViewClosed(this);
}

}  // namespace v6tunnel
