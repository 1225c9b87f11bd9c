// The Qt window on the offscreen platform (or the display when there is one): its controls,
// keys, status texts, a session through the real widgets, closing, the error box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "client/form_support.h"
#include "client/session_support.h"
#include "client/tunnel_client_form.h"
#include "platform/qt/application.h"
#include "platform/qt/qt_text.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace v6tunnel::testing {
namespace {

// Processes events until `done` holds or the time-out passes.
template <class F>
bool WaitFor(F done, int timeoutMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

class FormTest : public FormFixture {};

TEST_F(FormTest, ControlsAsDesigned) {
  TTunnelClientForm form(options_);
  EXPECT_EQ(form.objectName(), "TunnelClientForm");
  EXPECT_EQ(form.windowTitle(), "Zarvoke IPv6 Tunnel Client");
  EXPECT_EQ(form.font().pixelSize(), 11);
  struct Control {
    const char* name;
    QRect geometry;
    const char* text;  // nullptr for the edit fields
  } controls[] = {
      {"TunnelServer", {80, 8, 121, 21}, nullptr},       {"Username", {80, 40, 121, 21}, nullptr},
      {"Password", {80, 72, 121, 21}, nullptr},          {"Label1", {8, 16, 31, 13}, "Server"},
      {"Label2", {8, 48, 48, 13}, "Username"},           {"Label3", {8, 80, 46, 13}, "Password"},
      {"ConnectButton", {112, 104, 89, 25}, "&Connect"},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.name);
    QWidget* w = Child<QWidget>(form, c.name);
    ASSERT_NE(w, nullptr);
    if (auto* label = qobject_cast<QLabel*>(w)) {
      // A label keeps its corner and height and grows only to show its whole caption.
      EXPECT_EQ(w->geometry(), QRect(c.geometry.topLeft(),
                                     QSize(std::max(c.geometry.width(), label->sizeHint().width()),
                                           c.geometry.height())));
      EXPECT_LT(w->geometry().right(), 80) << "overlaps the fields";
    } else {
      EXPECT_EQ(w->geometry(), c.geometry);
    }
    if (!c.text) {
      ASSERT_NE(qobject_cast<QLineEdit*>(w), nullptr);
      EXPECT_EQ(qobject_cast<QLineEdit*>(w)->text(), "");
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      EXPECT_EQ(label->text(), c.text);
    } else {
      auto* button = qobject_cast<QPushButton*>(w);
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->text(), c.text);
      EXPECT_TRUE(button->isDefault());
      EXPECT_TRUE(button->isEnabled());
    }
  }
  EXPECT_TRUE(Child<QStatusBar>(form, "StatusBar1")->isSizeGripEnabled());
  EXPECT_FALSE(Child<QStatusBar>(form, "StatusBar2")->isSizeGripEnabled());
  EXPECT_EQ(Bar(form, "StatusBar1"), "");
  EXPECT_EQ(Bar(form, "StatusBar2"), "");
  QTimer* timer = form.findChild<QTimer*>("Timer1");
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 10000);
  EXPECT_FALSE(timer->isActive());
  EXPECT_EQ(form.Controller().SessionState(), ssIdle);
}

TEST_F(FormTest, WindowPlacementAndBars) {
  TTunnelClientForm form(options_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QTest::qWait(20);
  EXPECT_EQ(form.frameGeometry().topLeft(), QPoint(379, 224));
  EXPECT_EQ(form.frameGeometry().size(), QSize(288, 242));
  // Both bars at the bottom across the whole width, StatusBar2 directly above StatusBar1.
  auto check = [&] {
    const int w = form.width(), h = form.height();
    EXPECT_EQ(Child<QStatusBar>(form, "StatusBar1")->geometry(), QRect(0, h - 19, w, 19));
    EXPECT_EQ(Child<QStatusBar>(form, "StatusBar2")->geometry(), QRect(0, h - 38, w, 19));
  };
  check();
  form.resize(280, 215);  // the inner size under a frame of 4 and a caption of 23
  EXPECT_EQ(Child<QStatusBar>(form, "StatusBar1")->geometry(), QRect(0, 196, 280, 19));
  EXPECT_EQ(Child<QStatusBar>(form, "StatusBar2")->geometry(), QRect(0, 177, 280, 19));
  form.resize(400, 300);
  check();
}

TEST_F(FormTest, TabOrderAndPasswordEcho) {
  TTunnelClientForm form(options_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QStringList order;
  QWidget* w = Child<QWidget>(form, "TunnelServer");
  for (int i = 0; i < 4; ++i) {
    do {
      w = w->nextInFocusChain();
    } while (!(w->focusPolicy() & Qt::TabFocus));
    order << w->objectName();
  }
  EXPECT_EQ(order, (QStringList{"Username", "Password", "ConnectButton", "TunnelServer"}));

  auto* password = Child<QLineEdit>(form, "Password");
  password->setText(QString::fromLatin1("s3cr\xE9t"));
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(password->displayText(), "******");
  EXPECT_EQ(form.FieldText(TField::Password), "s3cr\xE9t") << "bytes survive the widget";
}

TEST_F(FormTest, EnterClicksTheButtonEscapeDoesNothing) {
  TTunnelClientForm form(options_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  auto* button = Child<QPushButton>(form, "ConnectButton");
  QSignalSpy clicks(button, &QPushButton::clicked);
  int expected = 0;
  for (const char* caption : {"&Connect", "&Disconnect"}) {
    form.SetButtonCaption(caption);
    for (const char* field : {"TunnelServer", "Username", "Password"}) {
      for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(std::string(caption) + " " + field);
        QTest::keyClick(Child<QLineEdit>(form, field), key);
        EXPECT_EQ(clicks.count(), ++expected);
      }
    }
  }
  QTest::keyClick(Child<QLineEdit>(form, "Username"), Qt::Key_Escape);
  QTest::keyClick(&form, Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.result(), 0);
  EXPECT_EQ(clicks.count(), expected);
}

TEST_F(FormTest, SessionThroughTheWindow) {
  EventLog log;
  TunnelServerFixture server({}, &log);
  TTunnelClientForm form(options_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QTest::keyClicks(Child<QLineEdit>(form, "TunnelServer"), QString::fromStdString(server.Target()));
  QTest::keyClicks(Child<QLineEdit>(form, "Username"), "alice");
  QTest::keyClicks(Child<QLineEdit>(form, "Password"), "secret");
  auto* button = Child<QPushButton>(form, "ConnectButton");

  QTest::keyClick(Child<QLineEdit>(form, "Password"), Qt::Key_Return);
  ASSERT_EQ(form.Controller().SessionState(), ssTunnelUp);
  EXPECT_EQ(button->text(), "&Disconnect");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(Bar(form, "StatusBar2"), "Tunnel: 2001:DB8::1 2001:DB8::2");
  EXPECT_EQ(Bar(form, "StatusBar1"), "+OK 127.0.0.2 127.0.0.1 2001:db8::1 2001:db8::2");
  EXPECT_TRUE(form.Timer1->isActive());

  form.Timer1->setInterval(30);  // let the keep-alive come round quickly
  form.Timer1->start();
  EXPECT_TRUE(WaitFor([&] { return server.Lines().size() >= 3; }));
  EXPECT_EQ(server.Lines()[1], "PING");

  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(form.Controller().SessionState(), ssIdle);
  EXPECT_EQ(button->text(), "&Connect");
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_EQ(Bar(form, "StatusBar2"), "Inactive");
  EXPECT_EQ(Bar(form, "StatusBar1"), "+OK bye");
  EXPECT_TRUE(server.WaitClosed(1));
  EXPECT_EQ(server.Lines().back(), "quit");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FormTest, ClosingRunsFormClose) {
  TunnelServerFixture server;
  TTunnelClientForm form(options_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.SetFieldText(TField::TunnelServer, ShortString(server.Target()));
  form.SetFieldText(TField::Username, "alice");
  form.SetFieldText(TField::Password, "secret");
  Child<QPushButton>(form, "ConnectButton")->click();
  ASSERT_EQ(form.Controller().SessionState(), ssTunnelUp);
  EXPECT_TRUE(form.close());
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.Controller().SessionState(), ssIdle);
  EXPECT_EQ(server.Lines().back(), "quit");
  EXPECT_TRUE(server.WaitClosed(1));
  EXPECT_EQ(stack_.InterfaceCount(), 1u);
}

TEST_F(FormTest, ClosingEndsTheMessageLoop) {
  TTunnelClientForm form(options_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  bool timedOut = false;
  QTimer::singleShot(50, &form, [&] { form.close(); });
  QTimer guard;  // ends the loop if the close does not
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    timedOut = true;
    QCoreApplication::quit();
  });
  guard.start(10000);
  QApplication::exec();
  EXPECT_FALSE(timedOut) << "the message loop went on after the window closed";
  EXPECT_FALSE(form.isVisible());
}

// A close that arrives while the connect procedure runs waits until it has returned.
class ClosingDuringConnect : public TTunnelClientForm {
 public:
  using TTunnelClientForm::TTunnelClientForm;
  std::vector<bool> visibleAt;
  void SetStatusText(TStatusBar bar, const ShortString& text) override {
    TTunnelClientForm::SetStatusText(bar, text);
    if (text == "connecting...") close();
    visibleAt.push_back(isVisible());
  }
};

TEST_F(FormTest, NoCloseInsideAHandler) {
  TunnelServerFixture server;
  ClosingDuringConnect form(options_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.SetFieldText(TField::TunnelServer, ShortString(server.Target()));
  form.SetFieldText(TField::Username, "alice");
  form.SetFieldText(TField::Password, "secret");
  Child<QPushButton>(form, "ConnectButton")->click();
  EXPECT_EQ(form.Controller().SessionState(), ssTunnelUp) << "the connect ran to its end";
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(WaitFor([&] { return !form.isVisible(); }));
  EXPECT_EQ(form.Controller().SessionState(), ssIdle);
  EXPECT_EQ(server.Lines().back(), "quit");
}

// While the sign-in reply is stalled, the window repaints what it is asked to (the handler
// still runs: no other handler runs meanwhile), and the wait ends at the receive time-out.
TEST_F(FormTest, AStalledServerLeavesTheWindowPainted) {
  ServerScript script;
  script.silentAfterGreeting = true;
  TunnelServerFixture server(script);
  options_.receiveTimeout = 1;
  TTunnelClientForm form(options_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  FillFields(form, server.Target());

  PaintCounter paints(&form);
  std::vector<qint64> asked;  // when an update or a resize was asked for
  std::vector<TSessionState> statesSeen;
  QTimer poke;
  poke.setInterval(40);
  QObject::connect(&poke, &QTimer::timeout, [&] {
    asked.push_back(paints.clock.elapsed());
    statesSeen.push_back(form.Controller().SessionState());
    if (asked.size() % 2) {
      form.update();
    } else {
      form.resize(form.width() + 4, form.height());  // a user widening the window
    }
  });
  poke.start();
  Child<QPushButton>(form, "ConnectButton")->click();  // returns after the 1 s time-out
  poke.stop();
  EXPECT_EQ(form.Controller().SessionState(), ssIdle);
  EXPECT_EQ(Bar(form, "StatusBar2"), "Inactive");
  ASSERT_GE(asked.size(), 10u) << "timers did not run during the wait";
  for (TSessionState state : statesSeen) EXPECT_EQ(state, ssConnected);
  // A frozen window would answer only after the whole second; a loaded machine may take a few
  // hundred milliseconds for a paint.
  paints.ExpectPaintedWithin(asked, 400);
  EXPECT_EQ(Child<QStatusBar>(form, "StatusBar1")->width(), form.width()) << "bars stretch";
}

// Ticks that come while a slow "PING" waits for its reply make one tick afterwards, not one
// each: the keep-alive does not pile up behind a slow server.
TEST_F(FormTest, TicksDuringASlowReplyMakeOne) {
  ServerScript script;
  script.pingDelayMs = 250;
  TunnelServerFixture server(script);
  TTunnelClientForm form(options_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  FillFields(form, server.Target());
  Child<QPushButton>(form, "ConnectButton")->click();
  ASSERT_EQ(form.Controller().SessionState(), ssTunnelUp);
  form.Timer1->setInterval(20);
  form.Timer1->start();
  QTest::qWait(1200);  // about 4 replies of 250 ms, 60 ticks
  form.Timer1->stop();
  QTest::qWait(300);
  const auto lines = server.Lines();
  const auto pings = std::count(lines.begin(), lines.end(), "PING");
  EXPECT_GE(pings, 3);
  EXPECT_LE(pings, 7);
  EXPECT_EQ(form.Controller().SessionState(), ssTunnelUp);
  form.close();
}

// Closing the window while a handler waits on a stalled server ends the wait at once, tears
// the session down without waiting for the goodbye's reply, and ends the message loop.
TEST_F(FormTest, ClosingDuringAWaitEndsItAtOnce) {
  struct Case {
    const char* name;
    bool stallOnPing;  // false: the sign-in reply stalls
  } cases[] = {{"tunnel up, PING unanswered", true}, {"sign-in unanswered", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t interfacesBefore = stack_.InterfaceCount();
    ServerScript script;
    script.silentToPing = c.stallOnPing;
    script.silentAfterGreeting = !c.stallOnPing;
    TunnelServerFixture server(script);
    options_.receiveTimeout = 20;
    TTunnelClientForm form(options_);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    FillFields(form, server.Target());

    QElapsedTimer sinceClose;
    bool timedOut = false;
    QTimer guard;  // ends the loop if the close does not
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timedOut = true;
      QCoreApplication::quit();
    });
    guard.start(15000);
    QTimer closer;
    closer.setSingleShot(true);
    QObject::connect(&closer, &QTimer::timeout, [&] {
      sinceClose.start();
      form.close();  // arrives while the handler waits
    });
    if (c.stallOnPing) {
      Child<QPushButton>(form, "ConnectButton")->click();
      ASSERT_EQ(form.Controller().SessionState(), ssTunnelUp);
      EXPECT_EQ(stack_.InterfaceCount(), interfacesBefore + 1);
      form.Timer1->setInterval(20);
      form.Timer1->start();
      closer.start(300);
    } else {
      QTimer::singleShot(0, &form, [&] { Child<QPushButton>(form, "ConnectButton")->click(); });
      closer.start(300);
    }
    QApplication::exec();
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(sinceClose.isValid());
    EXPECT_LT(sinceClose.elapsed(), 1000) << "the close waited for the server";
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.Controller().SessionState(), ssIdle);
    EXPECT_EQ(form.Controller().Tunnel(), nullptr);
    EXPECT_EQ(stack_.InterfaceCount(), interfacesBefore) << "the tunnel was left behind";
    EXPECT_TRUE(server.WaitClosed(1));
    ASSERT_FALSE(server.Lines().empty());
    EXPECT_EQ(server.Lines().back(), "quit");
  }
}

void FailingLoad(SettingsFields& fields) {
  fields.tunnelServer = "127.0.0.9";
  throw SettingsError("Invalid data type for 'username'");
}
void FailingSave(const SettingsFields&) {
  throw SettingsError("Failed to set data for 'tunnel-server'");
}

TEST_F(FormTest, SettingsErrorsEndInTheErrorBox) {
  options_.loadSettings = FailingLoad;
  options_.saveSettings = FailingSave;
  TTunnelClientForm form(options_);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Invalid data type for 'username'");
  EXPECT_EQ(Child<QLineEdit>(form, "TunnelServer")->text(), "127.0.0.9");
  EXPECT_EQ(form.Controller().SessionState(), ssIdle);

  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  auto* button = Child<QPushButton>(form, "ConnectButton");
  QTest::mouseClick(button, Qt::LeftButton);  // the error escapes the handler
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(errors_[1], "Failed to set data for 'tunnel-server'");
  EXPECT_EQ(form.Controller().SessionState(), ssIdle);
  EXPECT_EQ(Bar(form, "StatusBar2"), "");
  // The program goes on: the next click is handled again.
  QTest::keyClick(Child<QLineEdit>(form, "Username"), Qt::Key_Return);
  EXPECT_EQ(errors_.size(), 3u);
}

// Whatever else throws inside event delivery ends in the error box, and the program goes on.
TEST_F(FormTest, ApplicationCatchesEscapingErrors) {
  struct Thrower : QObject {
    bool event(QEvent* e) override {
      if (e->type() == QEvent::User) throw std::runtime_error("handler failed");
      return QObject::event(e);
    }
  } thrower;
  ASSERT_NE(dynamic_cast<platform::TApplication*>(qApp), nullptr);
  QEvent event(QEvent::User);
  EXPECT_FALSE(QCoreApplication::sendEvent(&thrower, &event));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "handler failed");
}

// The real saved settings: what a Connect click saved fills the next window.
TEST_F(FormTest, SavedFieldsComeBack) {
  TSessionOptions real = options_;
  real.loadSettings = LoadSettings;
  real.saveSettings = SaveSettings;
  {
    TTunnelClientForm form(real);
    ASSERT_TRUE(errors_.empty()) << errors_[0].toStdString();
    form.SetFieldText(TField::TunnelServer, "");  // fails at once, after saving
    form.SetFieldText(TField::Username, "bob smith");
    form.SetFieldText(TField::Password, "p\xE4ss word");
    Child<QPushButton>(form, "ConnectButton")->click();
    EXPECT_EQ(Bar(form, "StatusBar1"), "-ERR connect failed.");
  }
  TTunnelClientForm again(real);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(again.FieldText(TField::Username), "bob smith");
  EXPECT_EQ(again.FieldText(TField::Password), "p\xE4ss word");
}

// With V6_CLIENT_SHOT set (run under xvfb-run), saves a picture of the window with a tunnel up.
TEST_F(FormTest, PictureOfASession) {
  const char* path = getenv("V6_CLIENT_SHOT");
  if (!path) GTEST_SKIP() << "set V6_CLIENT_SHOT to a PNG path to save a picture of the window";
  TunnelServerFixture server;
  TTunnelClientForm form(options_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.SetFieldText(TField::TunnelServer, ShortString(server.Target()));
  form.SetFieldText(TField::Username, "alice");
  form.SetFieldText(TField::Password, "secret");
  Child<QPushButton>(form, "ConnectButton")->click();
  ASSERT_EQ(form.Controller().SessionState(), ssTunnelUp);
  QTest::qWait(200);
  EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(path), "PNG"));
  form.close();
}

}  // namespace
}  // namespace v6tunnel::testing
