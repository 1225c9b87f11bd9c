// What the window shows beside the Parts' texts: the session log (context menu "Log" of the
// status bars, Ctrl+L), the status bars' tooltips with the last failure first, whole texts
// elided in the middle when they do not fit, and pictures of the window in its states (PNG
// files under the build tree). The OnX tests run on a real X display (ctest runs them under
// xvfb-run) and skip elsewhere.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTextDocument>
#include <QWindow>

#include "client/form_support.h"
#include "client/session_log_view.h"
#include "client/session_support.h"
#include "client/tunnel_client_form.h"
#include "platform/qt/application.h"

namespace v6tunnel::testing {
namespace {

// The longest address text: eight groups of four digits.
const char kLongAddresses[] =
    "127.0.0.2 127.0.0.1 fd00:1234:5678:9abc:def0:1234:5678:9abc "
    "fd00:1234:5678:9abc:def0:1234:5678:9abd";
const char kLongTunnelText[] =
    "Tunnel: FD00:1234:5678:9ABC:DEF0:1234:5678:9ABC FD00:1234:5678:9ABC:DEF0:1234:5678:9ABD";

QString FirstLine(const QString& text) { return text.section(QLatin1Char('\n'), 0, 0); }

class WindowTest : public FormFixture {
 protected:
  // Types the server, user and password as a user would.
  void Type(TTunnelClientForm& form, const std::string& server, const char* user,
            const char* password) {
    QTest::keyClicks(Child<QLineEdit>(form, "TunnelServer"), QString::fromStdString(server));
    QTest::keyClicks(Child<QLineEdit>(form, "Username"), QString::fromLatin1(user));
    QTest::keyClicks(Child<QLineEdit>(form, "Password"), QString::fromLatin1(password));
  }
  void Show(TTunnelClientForm& form) {
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::qWait(30);
  }
};

TEST_F(WindowTest, LogFromTheBarsMenuAndCtrlL) {
  ServerScript script;
  TunnelServerFixture server(script);
  TTunnelClientForm form(options_);
  Show(form);
  ASSERT_NE(form.LogAction, nullptr);
  EXPECT_EQ(form.LogAction->text(), "Log");
  EXPECT_EQ(form.LogAction->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
  for (const char* name : {"StatusBar1", "StatusBar2"}) {
    auto* bar = Child<QStatusBar>(form, name);
    EXPECT_EQ(bar->contextMenuPolicy(), Qt::ActionsContextMenu) << name;
    EXPECT_TRUE(bar->actions().contains(form.LogAction)) << name;
  }
  EXPECT_EQ(form.LogView(), nullptr);
  QTest::keyClick(Child<QLineEdit>(form, "Username"), Qt::Key_L, Qt::ControlModifier);
  ASSERT_NE(form.LogView(), nullptr);
  EXPECT_TRUE(form.LogView()->isVisible());
  EXPECT_EQ(form.LogView()->Text(), "") << "nothing happened yet";
  EXPECT_EQ(Child<QLineEdit>(form, "Username")->text(), "") << "the key typed nothing";
  const QRect area = form.screen()->availableGeometry();
  EXPECT_TRUE(area.contains(form.LogView()->frameGeometry()))
      << "the log runs past the screen's edge";

  // The open view follows the session.
  FillFields(form, server.Target());
  Child<QPushButton>(form, "ConnectButton")->click();
  ASSERT_EQ(form.Controller().SessionState(), ssTunnelUp);
  const QStringList lines = form.LogView()->Text().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 7);
  EXPECT_TRUE(lines[0].endsWith("  [connecting...]")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith("  +OK c0ffee"));
  EXPECT_TRUE(lines[2].contains("not protected: the server offered no TLS"))
      << lines[2].toStdString();
  EXPECT_TRUE(lines[3].contains("  tunnel alice "));
  EXPECT_TRUE(lines[5].contains("transport: 6in4 (the server offered no UDP transport)"))
      << lines[5].toStdString();
  EXPECT_TRUE(lines[6].endsWith("  [Tunnel: 2001:DB8::1 2001:DB8::2]"));
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  ").match(lines[0]).hasMatch());

  // Closing the window closes its log view, and the program can end.
  EXPECT_TRUE(form.close());
  EXPECT_FALSE(form.LogView()->isVisible());
}

TEST(LogPlacement, BesideTheWindowAndWholeOnTheScreen) {
  const QRect window(379, 224, 288, 242);  // where the client window opens
  const QSize log(648, 305);
  struct Case {
    const char* name;
    QRect screen;
    QRect beside;
    QSize size;
    QPoint at;
  } cases[] = {
      {"room on the right", QRect(0, 0, 1920, 1080), window, log, QPoint(675, 224)},
      {"room on the left only", QRect(0, 0, 1280, 1024), QRect(990, 224, 288, 242), log,
       QPoint(334, 224)},
      {"1024 x 768: below, moved up to the edge", QRect(0, 0, 1024, 768), window, log,
       QPoint(376, 463)},
      {"a panel at the top", QRect(0, 30, 1024, 738), window, log, QPoint(376, 463)},
      {"larger than the screen", QRect(0, 0, 640, 480), window, QSize(2000, 2000), QPoint(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QPoint at = PlaceBeside(c.beside, c.size, c.screen);
    EXPECT_EQ(at, c.at);
    EXPECT_TRUE(c.screen.contains(QRect(at, c.size.boundedTo(c.screen.size()))));
  }
}

TEST_F(WindowTest, ARefusedSignInKeepsItsReason) {
  ServerScript script;
  script.refusal = "-ERR sign-in refused.";
  TunnelServerFixture server(script);
  TTunnelClientForm form(options_);
  Show(form);
  Type(form, server.Target(), "alice", "wrong");
  QTest::keyClick(Child<QLineEdit>(form, "Password"), Qt::Key_Return);
  ASSERT_EQ(form.Controller().SessionState(), ssIdle);
  // The bars keep the Parts' texts ...
  EXPECT_EQ(Bar(form, "StatusBar1"), "+OK bye");
  EXPECT_EQ(Bar(form, "StatusBar2"), "Inactive");
  // ... and both tooltips begin with the reason.
  for (TStatusBar bar : {TStatusBar::StatusBar1, TStatusBar::StatusBar2}) {
    EXPECT_EQ(FirstLine(form.StatusToolTip(bar)), "-ERR sign-in refused.");
    QTextDocument shown;  // the tooltip as the user reads it
    shown.setHtml(
        Child<QStatusBar>(form, bar == TStatusBar::StatusBar1 ? "StatusBar1" : "StatusBar2")
            ->toolTip());
    EXPECT_EQ(FirstLine(shown.toPlainText().replace(QChar(0xA0), QLatin1Char(' '))),
              "-ERR sign-in refused.");
  }
  form.LogAction->trigger();
  const QString log = form.LogView()->Text();
  EXPECT_TRUE(log.endsWith("  [Inactive] -ERR sign-in refused.")) << log.toStdString();
  EXPECT_TRUE(log.contains("  quit\n"));
  form.close();
}

TEST_F(WindowTest, WholeTextsOfTheLongestAddresses) {
  ServerScript script;
  script.addresses = kLongAddresses;
  TunnelServerFixture server(script);
  TTunnelClientForm form(options_);
  Show(form);
  QList<QRect> fields;
  for (const char* name : {"TunnelServer", "Username", "Password", "ConnectButton"})
    fields << Child<QWidget>(form, name)->geometry();
  FillFields(form, server.Target());
  Child<QPushButton>(form, "ConnectButton")->click();
  ASSERT_EQ(form.Controller().SessionState(), ssTunnelUp);
  EXPECT_EQ(Bar(form, "StatusBar2"), kLongTunnelText) << "the bar holds the whole text";
  // Too wide for the window: the tooltip gives it whole, first (no failure to show).
  EXPECT_EQ(FirstLine(form.StatusToolTip(TStatusBar::StatusBar2)), kLongTunnelText);
  EXPECT_EQ(FirstLine(form.StatusToolTip(TStatusBar::StatusBar1)),
            QString("+OK ") + kLongAddresses);

  // Widened, the window shows it all; the fields stay where they were.
  form.resize(720, form.height());
  QTest::qWait(20);
  EXPECT_EQ(Child<QStatusBar>(form, "StatusBar2")->width(), form.width());
  EXPECT_NE(FirstLine(form.StatusToolTip(TStatusBar::StatusBar2)), kLongTunnelText)
      << "it fits now";
  int i = 0;
  for (const char* name : {"TunnelServer", "Username", "Password", "ConnectButton"})
    EXPECT_EQ(Child<QWidget>(form, name)->geometry(), fields[i++]) << name;
  form.close();
}

// A picture of the windows: from the widgets (any platform), or from the X screen when
// `fromScreen` (the windows as the display shows them).
QImage Picture(const QList<QWidget*>& windows, bool fromScreen) {
  if (fromScreen) {
    QTest::qWait(200);
    QRect area;
    for (QWidget* w : windows) area |= w->frameGeometry();
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage();
  }
  int width = 0, height = 0;
  for (QWidget* w : windows) {
    width += w->width() + (width ? 8 : 0);
    height = std::max(height, w->height());
  }
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkGray);
  QPainter painter(&image);
  int x = 0;
  for (QWidget* w : windows) {
    painter.drawPixmap(x, 0, w->grab());
    x += w->width() + 8;
  }
  return image;
}

// Idle, typed, the tunnel up with the longest addresses, and a refused sign-in with the log
// view open: <dir>/<prefix>-<state>.png.
void SavePictures(WindowTest& test, TSessionOptions options, const QString& prefix,
                  bool fromScreen) {
  const QString dir = QStringLiteral(V6_SHOT_DIR);
  ASSERT_TRUE(QDir().mkpath(dir));
  auto save = [&](const char* state, const QList<QWidget*>& windows) {
    const QImage image = Picture(windows, fromScreen);
    const QString path = dir + "/" + prefix + "-" + state + ".png";
    ASSERT_FALSE(image.isNull()) << state;
    EXPECT_TRUE(image.save(path, "PNG")) << path.toStdString();
    // Not one flat colour: something was painted.
    bool varied = false;
    for (int y = 0; y < image.height() && !varied; y += 3)
      for (int x = 0; x < image.width() && !varied; x += 3)
        varied = image.pixel(x, y) != image.pixel(0, 0);
    EXPECT_TRUE(varied) << state;
  };
  ServerScript script;
  script.addresses = kLongAddresses;
  script.refusal = "-ERR sign-in refused.";
  TunnelServerFixture server(script);
  TTunnelClientForm form(options);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QTest::qWait(50);
  save("idle", {&form});
  QTest::keyClicks(Child<QLineEdit>(form, "TunnelServer"), QString::fromStdString(server.Target()));
  QTest::keyClicks(Child<QLineEdit>(form, "Username"), "alice");
  QTest::keyClicks(Child<QLineEdit>(form, "Password"), "secret");
  save("typed", {&form});
  QTest::keyClick(Child<QLineEdit>(form, "Password"), Qt::Key_Return);
  ASSERT_EQ(form.Controller().SessionState(), ssTunnelUp);
  save("tunnel-up", {&form});
  QTest::mouseClick(Child<QPushButton>(form, "ConnectButton"), Qt::LeftButton);
  ASSERT_EQ(form.Controller().SessionState(), ssIdle);
  Child<QLineEdit>(form, "Password")->clear();
  QTest::keyClicks(Child<QLineEdit>(form, "Password"), "wrong");
  QTest::keyClick(Child<QLineEdit>(form, "Password"), Qt::Key_Return);
  ASSERT_EQ(form.Controller().SessionState(), ssIdle);
  form.LogAction->trigger();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.LogView()));
  save("refused-with-log", {&form, form.LogView()});
  (void)test;
  form.close();
}

TEST_F(WindowTest, Pictures) { SavePictures(*this, options_, "offscreen", false); }

bool OnX() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// On a real X display: the window opens where and as large as designed, stays painted while a
// stalled server holds a handler, and its pictures come from the screen.
TEST_F(WindowTest, OnXPictures) {
  if (!OnX()) GTEST_SKIP() << "needs an X display (ctest runs it under xvfb-run)";
  SavePictures(*this, options_, "x11", true);
}

TEST_F(WindowTest, OnXPlacementAndPaintingWhileWaiting) {
  if (!OnX()) GTEST_SKIP() << "needs an X display (ctest runs it under xvfb-run)";
  TunnelServerFixture server(SilentAfterGreeting());
  options_.receiveTimeout = 1;
  TTunnelClientForm form(options_);
  Show(form);
  EXPECT_EQ(form.frameGeometry().topLeft(), QPoint(379, 224));
  EXPECT_EQ(form.frameGeometry().size(), QSize(288, 242));
  FillFields(form, server.Target());
  // While the handler waits, the window is resized as a user would through the window
  // manager: the X server reports each new size, and the window repaints within 100 ms.
  PaintCounter paints(&form);
  std::vector<qint64> resized;
  std::vector<TSessionState> states;
  QTimer widen;
  widen.setInterval(100);
  QObject::connect(&widen, &QTimer::timeout, [&] {
    resized.push_back(paints.clock.elapsed());
    states.push_back(form.Controller().SessionState());
    form.windowHandle()->resize(form.width() + 10, form.height());
  });
  widen.start();
  Child<QPushButton>(form, "ConnectButton")->click();
  widen.stop();
  EXPECT_EQ(Bar(form, "StatusBar2"), "Inactive");
  ASSERT_GE(resized.size(), 5u);
  for (TSessionState state : states) EXPECT_EQ(state, ssConnected);
  paints.ExpectPaintedWithin(resized, 100);
  EXPECT_EQ(Child<QStatusBar>(form, "StatusBar1")->width(), form.width());
  form.close();
}

}  // namespace
}  // namespace v6tunnel::testing
