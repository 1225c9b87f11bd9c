/*
 * Turns log entries into lines of text and shows them in a read-only window. Opening and
 * refreshing both rebuild the whole text from the log, so the window keeps no entries of its own,
 * and those the log has dropped vanish at the next refresh. Choosing the window's place is plain
 * geometry on rectangles and needs no window.
 */
#include "client/session_log_view.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

namespace v6tunnel {
namespace {

// Latin-1 maps each byte to one character, so text with bytes of any value can be shown.
QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QString LogEntryText(const TLogEntry& entry) {
  const qint64 ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(entry.time.time_since_epoch()).count();
  QString line = QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss.zzz  "));
  switch (entry.kind) {
    case TLogKind::Line:
      line += Latin1(entry.text);
      break;
    case TLogKind::State:
      line += QLatin1Char('[') + Latin1(entry.text) + QLatin1Char(']');
      if (!entry.failure.empty()) line += QLatin1Char(' ') + Latin1(entry.failure);
      break;
    case TLogKind::Cause:
      line += QStringLiteral("    cause: ") + Latin1(entry.text);
      break;
  }
  return line;
}

QPoint PlaceBeside(const QRect& beside, const QSize& size, const QRect& screen) {
  constexpr int kGap = 8;
  // Cut to the screen first, so that the moves below can bring each candidate wholly onto it.
  const QSize fit = size.boundedTo(screen.size());
  // QRect's right() is the last column inside, hence the + 1: a window at 100 with width 200 has
  // right() 299, and the first candidate starts at 308, leaving 8 columns free.
  const QRect tries[] = {
      QRect(QPoint(beside.right() + 1 + kGap, beside.top()), fit),
      QRect(QPoint(beside.left() - kGap - fit.width(), beside.top()), fit),
      QRect(QPoint(beside.left(), beside.bottom() + 1 + kGap), fit),
      QRect(QPoint(beside.left(), beside.top() - kGap - fit.height()), fit),
  };
  // Each moved onto the screen; the first that covers the least of `beside` wins.
  QPoint best;
  // -1 means nothing tried yet, so the first candidate is taken whatever it covers.
  long long bestCover = -1;
  for (QRect r : tries) {
    if (r.right() > screen.right()) r.moveRight(screen.right());
    if (r.bottom() > screen.bottom()) r.moveBottom(screen.bottom());
    if (r.left() < screen.left()) r.moveLeft(screen.left());
    if (r.top() < screen.top()) r.moveTop(screen.top());
    const QRect covered = r.intersected(beside);
    const long long cover = covered.isEmpty() ? 0 : 1LL * covered.width() * covered.height();
    if (bestCover < 0 || cover < bestCover) {
      best = r.topLeft();
      bestCover = cover;
    }
  }
  return best;
}

// Qt::Window gives the dialog a frame of its own although it has a parent; the parent still owns
// it, as the dialog owns the text field.
TSessionLogView::TSessionLogView(QWidget* parent)
    : QDialog(parent, Qt::Window), text_(new QPlainTextEdit(this)) {
  setObjectName(QStringLiteral("SessionLog"));
  setWindowTitle(QStringLiteral("Log - Zarvoke IPv6 Tunnel Client"));
  // A log window left open does not keep the application running once the other windows are
  // closed.
  setAttribute(Qt::WA_QuitOnClose, false);
  text_->setObjectName(QStringLiteral("LogText"));
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(text_);
  resize(640, 280);
}

void TSessionLogView::Show(const TSessionLog& log) {
  Refresh(log);
  show();
  raise();
  activateWindow();
}

void TSessionLogView::Refresh(const TSessionLog& log) {
  QStringList lines;
  for (const TLogEntry& entry : log.Entries()) lines << LogEntryText(entry);
  text_->setPlainText(lines.join(QLatin1Char('\n')));
  // Setting the text loses the scroll position, so each refresh goes to the newest entry, even if
  // the reader had scrolled up.
  text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

QString TSessionLogView::Text() const { return text_->toPlainText(); }

}  // namespace v6tunnel
