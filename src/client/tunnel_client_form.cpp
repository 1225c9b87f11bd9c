#include "client/tunnel_client_form.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyleOption>
#include <QTextDocument>
#include <exception>

#include "client/session_log_view.h"
#include "platform/qt/application.h"
#include "platform/qt/qt_text.h"
#include "ui_tunnel_client_form.h"

namespace v6tunnel {
namespace {

constexpr int kOuterLeft = 379, kOuterTop = 224, kOuterWidth = 288, kOuterHeight = 242;
constexpr int kBarHeight = 19;
constexpr int kToolTipLines = 8;  // log lines in a status bar's tooltip

// Where a status bar shows its text: left of its size grip.
QRect MessageRect(QStatusBar* bar) {
  int right = bar->width() - 4;
  if (auto* grip = bar->findChild<QSizeGrip*>(); grip && grip->isVisible()) right = grip->x() - 2;
  return QRect(4, 0, std::max(0, right - 4), bar->height());
}

// Paints a status bar's text elided in the middle when it does not fit (the whole text stays
// the bar's message and goes into its tooltip).
class TElidingPainter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* bar = qobject_cast<QStatusBar*>(watched);
    if (!bar || event->type() != QEvent::Paint) return false;
    QPainter painter(bar);
    QStyleOption option;
    option.initFrom(bar);
    bar->style()->drawPrimitive(QStyle::PE_PanelStatusBar, &option, &painter, bar);
    const QRect rect = MessageRect(bar);
    painter.setPen(bar->palette().color(QPalette::WindowText));
    painter.drawText(
        rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
        bar->fontMetrics().elidedText(bar->currentMessage(), Qt::ElideMiddle, rect.width()));
    return true;
  }
};

bool Elided(QStatusBar* bar) {
  return bar->fontMetrics().horizontalAdvance(bar->currentMessage()) > MessageRect(bar).width();
}

}  // namespace

TTunnelClientForm::TTunnelClientForm(TSessionOptions options, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TTunnelClientForm>()), controller_(*this, options) {
  ui_->setupUi(this);
  // "MS Sans Serif" of 11 pixels, or the closest sans-serif face this machine has.
  QFont face = font();
  face.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Arial"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans Condensed"),
                    QStringLiteral("DejaVu Sans")});
  face.setPixelSize(11);
  setFont(face);
  // Labels size themselves to their caption: they only grow, rightwards, when a wider face
  // stands in.
  for (QLabel* label : {ui_->Label1, ui_->Label2, ui_->Label3}) {
    const int wanted = label->sizeHint().width();
    if (wanted > label->width()) label->resize(wanted, label->height());
  }
  move(kOuterLeft, kOuterTop);  // the frame's corner
  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(10000);
  connect(ui_->ConnectButton, &QPushButton::clicked, this, &TTunnelClientForm::OnButton);
  connect(Timer1, &QTimer::timeout, this, &TTunnelClientForm::OnTimer);
  // Beside the form's controls: whole status texts and the session log.
  auto* painter = new TElidingPainter(this);
  LogAction = new QAction(QStringLiteral("Log"), this);
  LogAction->setObjectName(QStringLiteral("LogAction"));
  LogAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  LogAction->setShortcutContext(Qt::WindowShortcut);
  connect(LogAction, &QAction::triggered, this, &TTunnelClientForm::ShowLog);
  addAction(LogAction);
  for (QStatusBar* bar : {ui_->StatusBar1, ui_->StatusBar2}) {
    bar->installEventFilter(painter);
    bar->setContextMenuPolicy(Qt::ActionsContextMenu);
    bar->addAction(LogAction);
  }
  RunHandler([this] { controller_.FormCreate(); }, {});
}

TTunnelClientForm::~TTunnelClientForm() = default;

ShortString TTunnelClientForm::FieldText(TField field) const {
  switch (field) {
    case TField::TunnelServer:
      return platform::FromQString(ui_->TunnelServer->text());
    case TField::Username:
      return platform::FromQString(ui_->Username->text());
    case TField::Password:
      return platform::FromQString(ui_->Password->text());
  }
  return {};
}

void TTunnelClientForm::SetFieldText(TField field, const ShortString& text) {
  QLineEdit* edit = field == TField::TunnelServer ? ui_->TunnelServer
                    : field == TField::Username   ? ui_->Username
                                                  : ui_->Password;
  edit->setText(platform::ToQString(text));
}

void TTunnelClientForm::SetButtonCaption(const ShortString& caption) {
  ui_->ConnectButton->setText(platform::ToQString(caption));
  ui_->ConnectButton->repaint();
}

void TTunnelClientForm::SetButtonEnabled(bool enabled) {
  ui_->ConnectButton->setEnabled(enabled);
  ui_->ConnectButton->repaint();
}

QStatusBar* TTunnelClientForm::Bar(TStatusBar bar) const {
  return bar == TStatusBar::StatusBar1 ? ui_->StatusBar1 : ui_->StatusBar2;
}

void TTunnelClientForm::SetStatusText(TStatusBar bar, const ShortString& text) {
  QStatusBar* target = Bar(bar);
  target->showMessage(platform::ToQString(text));
  UpdateToolTips();
  target->repaint();  // the handler may block next: show it now
}

void TTunnelClientForm::SessionLogChanged(const TSessionLog& log) {
  UpdateToolTips();
  if (logView_ && logView_->isVisible()) logView_->Refresh(log);
}

QString TTunnelClientForm::StatusToolTip(TStatusBar which) const {
  QStatusBar* bar = Bar(which);
  const TSessionLog& log = controller_.Log();
  QStringList lines;
  const QString failure =
      QString::fromLatin1(log.Failure().data(), static_cast<qsizetype>(log.Failure().size()));
  if (!failure.isEmpty()) lines << failure;
  if (Elided(bar) && bar->currentMessage() != failure) lines << bar->currentMessage();
  const auto& entries = log.Entries();
  if (!entries.empty()) {
    if (!lines.isEmpty()) lines << QString();
    const std::size_t first = entries.size() > kToolTipLines ? entries.size() - kToolTipLines : 0;
    for (std::size_t i = first; i < entries.size(); ++i) lines << LogEntryText(entries[i]);
    lines << QString() << QStringLiteral("Right-click: Log (Ctrl+L)");
  }
  return lines.join(QLatin1Char('\n'));
}

void TTunnelClientForm::UpdateToolTips() {
  for (TStatusBar which : {TStatusBar::StatusBar1, TStatusBar::StatusBar2}) {
    const QString text = StatusToolTip(which);
    Bar(which)->setToolTip(text.isEmpty() ? QString()
                                          : Qt::convertFromPlainText(text, Qt::WhiteSpacePre));
  }
}

void TTunnelClientForm::ShowLog() {
  if (!logView_) {
    logView_ = new TSessionLogView(this);
    // Its frame as this window's (the same window manager draws both).
    const QSize frame = frameGeometry().size() - geometry().size();
    const QScreen* shown = screen();
    const QRect area = shown ? shown->availableGeometry() : QRect(0, 0, 1024, 768);
    logView_->resize(logView_->size().boundedTo(area.size() - frame));
    logView_->move(PlaceBeside(frameGeometry(), logView_->size() + frame, area));
  }
  logView_->Show(controller_.Log());
}

void TTunnelClientForm::SetTimerEnabled(bool enabled) {
  if (enabled) {
    Timer1->start();
  } else {
    Timer1->stop();
  }
}

void TTunnelClientForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();  // Esc does not close this window
    return;
  }
  QDialog::keyPressEvent(event);
}

void TTunnelClientForm::OnButton() {
  RunHandler([this] { controller_.ConnectButtonClick(); }, [this] { OnButton(); });
}

void TTunnelClientForm::OnTimer() {
  // Ticks that come while a handler waits make one tick when it has returned, and none when
  // the timer has been switched off meanwhile.
  if (busy_ && tickWaiting_) return;
  RunHandler([this] { controller_.Timer1Timer(); },
             [this] {
               tickWaiting_ = false;
               if (Timer1->isActive()) OnTimer();
             });
  if (busy_) tickWaiting_ = true;
}

void TTunnelClientForm::closeEvent(QCloseEvent* event) {
  if (busy_ && waitHook_.Waiting()) closing_ = true;
  if (RunHandler([this] { controller_.FormClose(); }, [this] { close(); })) {
    closing_ = false;
    if (logView_) logView_->close();
    event->accept();
  } else {
    event->ignore();
  }
}

void TTunnelClientForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Both bars sit at the bottom across the whole width, StatusBar2 above StatusBar1.
  ui_->StatusBar1->setGeometry(0, height() - kBarHeight, width(), kBarHeight);
  ui_->StatusBar2->setGeometry(0, height() - 2 * kBarHeight, width(), kBarHeight);
  UpdateToolTips();  // a text that fits now needs no whole-text line, and the other way round
}

void TTunnelClientForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FitOuterSize();
  // A window manager may add its frame only after the window is mapped.
  QTimer::singleShot(0, this, [this] { FitOuterSize(); });
}

void TTunnelClientForm::FitOuterSize() {
  const QRect frame = frameGeometry();
  const QRect inner = geometry();
  const int frameWidth = frame.width() - inner.width();
  const int frameHeight = frame.height() - inner.height();
  const QSize wanted(kOuterWidth - frameWidth, kOuterHeight - frameHeight);
  if (size() != wanted) resize(wanted);
}

bool TTunnelClientForm::RunHandler(const std::function<void()>& handler,
                                   std::function<void()> replay) {
  if (busy_) {
    deferred_.push_back(std::move(replay));
    return false;
  }
  struct Busy {
    TTunnelClientForm& form;
    explicit Busy(TTunnelClientForm& f) : form(f) { form.busy_ = true; }
    ~Busy() {
      form.busy_ = false;
      if (!form.deferred_.empty()) {
        QMetaObject::invokeMethod(
            &form, [f = &form] { f->RunDeferred(); }, Qt::QueuedConnection);
      }
    }
  };
  // An error that escapes the handler ends in the error box here, once the handler is over:
  // unwinding through the toolkit's own frames would leave its event state behind.
  std::exception_ptr error;
  {
    Busy busy(*this);
    try {
      handler();
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      platform::ShowException(e);
    } catch (...) {
      platform::ShowErrorBox(QStringLiteral("Unknown error"));
    }
  }
  return true;
}

void TTunnelClientForm::RunDeferred() {
  std::vector<std::function<void()>> pending;
  pending.swap(deferred_);
  for (auto& replay : pending) {
    if (replay) replay();
  }
}

}  // namespace v6tunnel
