// The window closed as a person closes it, by the window manager's close (a WM_DELETE_WINDOW
// client message, or _NET_CLOSE_WINDOW to a running window manager, as `wmctrl -c` sends it),
// while a handler waits on each kind of socket call: the wait ends at once and the window
// closes; input that came during a wait reaches its target after it. Runs on a real X display
// (ctest runs it under xvfb-run, with and without openbox) and skips elsewhere.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "client/form_support.h"
#include "client/session_log_view.h"
#include "client/session_support.h"
#include "client/tunnel_client_form.h"
#include "platform/qt/blocking_wait_qt.h"
#include "platform/socket_errors.h"
#include "platform/socket_wait.h"
#include "platform/sockets.h"

namespace v6tunnel::testing {
namespace {

// A second X client that closes windows as a window manager or a pager does.
class XCloser {
 public:
  XCloser() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    protocols_ = Atom("WM_PROTOCOLS");
    delete_ = Atom("WM_DELETE_WINDOW");
    netClose_ = Atom("_NET_CLOSE_WINDOW");
  }
  ~XCloser() { xcb_disconnect(c_); }
  bool Ok() const { return !xcb_connection_has_error(c_); }

  // A window manager that follows EWMH runs on the display.
  bool WindowManager() {
    auto cookie =
        xcb_get_property(c_, 0, root_, Atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c_, cookie, nullptr);
    const bool found = reply && xcb_get_property_value_length(reply) == 4;
    std::free(reply);
    return found;
  }

  // With a window manager: asks it to close the window; without: sends the client message a
  // window manager would send.
  void Close(xcb_window_t window, bool throughWindowManager) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    if (throughWindowManager) {
      event.type = netClose_;
      event.data.data32[0] = XCB_CURRENT_TIME;
      event.data.data32[1] = 2;  // from a pager, as wmctrl says
      xcb_send_event(c_, 0, root_,
                     XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                     reinterpret_cast<const char*>(&event));
    } else {
      event.type = protocols_;
      event.data.data32[0] = delete_;
      event.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    }
    xcb_flush(c_);
  }

 private:
  xcb_atom_t Atom(const char* name) {
    auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c_, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t protocols_ = 0, delete_ = 0, netClose_ = 0;
};

// A listener whose accept queue is full: the kernel drops every further SYN, as a host behind
// a dropping firewall does, so a connect waits for the kernel's own time-out (minutes).
class DroppingListener {
 public:
  DroppingListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        ::listen(listener_, 0) < 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) < 0)
      return;
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~DroppingListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Ok() const { return port_ != 0; }

 private:
  int listener_ = -1, filler_ = -1;
  std::uint16_t port_ = 0;
};

// Name look-ups that wait: /etc/resolv.conf of this process (in a mount namespace of its own)
// names a loopback address whose port 53 reads every query and answers none. Needs root.
class SilentResolver {
 public:
  SilentResolver() {
    // One loopback address per process, so that runs side by side each have their own.
    const unsigned pid = static_cast<unsigned>(::getpid());
    address_ =
        "127.71." + std::to_string(pid / 250 % 250 + 1) + "." + std::to_string(pid % 250 + 1);
  }
  bool Start(std::string* why) {
    if (::geteuid() != 0) return *why = "needs root (a mount namespace)", false;
    dns_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    if (::bind(dns_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
      return *why = "cannot bind port 53 of " + address_, false;
    conf_ = "/tmp/v6close-resolv-" + std::to_string(::getpid());
    FILE* f = std::fopen(conf_.c_str(), "w");
    if (!f) return *why = "cannot write " + conf_, false;
    std::fprintf(f, "nameserver %s\noptions timeout:30 attempts:1\n", address_.c_str());
    std::fclose(f);
    if (::unshare(CLONE_NEWNS) < 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        ::mount(conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) < 0)
      return *why = "cannot mount over /etc/resolv.conf", false;
    mounted_ = true;
    return true;
  }
  ~SilentResolver() {
    if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
    if (!conf_.empty()) ::unlink(conf_.c_str());
    if (dns_ >= 0) ::close(dns_);
  }

 private:
  int dns_ = -1;
  std::string address_, conf_;
  bool mounted_ = false;
};

class WmCloseTest : public FormFixture {
 protected:
  void SetUp() override {
    FormFixture::SetUp();
    onX_ = QGuiApplication::platformName() == QLatin1String("xcb") && x_.Ok();
    if (onX_) wm_ = x_.WindowManager();
    if (const char* want = std::getenv("V6_TEST_WINDOW_MANAGER"); want && *want) {
      ASSERT_TRUE(wm_) << want << " was started, but no window manager runs";
    }
  }
  void Show(QWidget& w) {
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QTest::qWait(wm_ ? 200 : 30);
  }
  // Runs the event loop until the last window closes; closes `w` through X `afterMs` after
  // the loop starts; the time from the close to the loop's end, or -1 when it did not end.
  qint64 CloseDuringLoop(QWidget& w, int afterMs) {
    QElapsedTimer sinceClose;
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timedOut = true;
      QCoreApplication::quit();
    });
    guard.start(20000);
    QTimer::singleShot(afterMs, &w, [&] {
      sinceClose.start();
      x_.Close(static_cast<xcb_window_t>(w.windowHandle()->winId()), wm_);
    });
    QApplication::exec();
    return timedOut || !sinceClose.isValid() ? -1 : sinceClose.elapsed();
  }

  XCloser x_;
  bool onX_ = false;
  bool wm_ = false;
};

TEST_F(WmCloseTest, OnXClosingEndsEveryWaitOfTheWindow) {
  if (!onX_) GTEST_SKIP() << "needs an X display (ctest runs it under xvfb-run)";
  enum class Start { kClick, kTick };
  struct Case {
    const char* name;
    std::function<std::string(std::string*)> target;  // the server to type; empty: skip
    ServerScript script;
    Start start;
    bool quitSent;  // the session had signed in: "quit" goes out, unanswered
  };
  DroppingListener dropping;
  SilentResolver resolver;
  ServerScript neverGreets, stallsOnPing;
  neverGreets.greet = false;
  stallsOnPing.silentToPing = true;
  std::unique_ptr<TunnelServerFixture> server;
  auto scripted = [&](const ServerScript& s) {
    return [&, s](std::string*) {
      server = std::make_unique<TunnelServerFixture>(s);
      return server->Target();
    };
  };
  const Case cases[] = {
      {"name look-up",
       [&](std::string* why) {
         return resolver.Start(why) ? std::string("tunnel.v6close.example") : std::string();
       },
       {},
       Start::kClick,
       false},
      {"connect to a host that drops SYNs",
       [&](std::string* why) {
         if (!dropping.Ok()) *why = "no listener";
         return dropping.Ok() ? dropping.Target() : std::string();
       },
       {},
       Start::kClick,
       false},
      {"greeting", scripted(neverGreets), {}, Start::kClick, false},
      {"sign-in reply", scripted(SilentAfterGreeting()), {}, Start::kClick, true},
      {"PING reply", scripted(stallsOnPing), {}, Start::kTick, true},
  };
  options_.receiveTimeout = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::string target = c.target(&why);
    if (target.empty()) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.name, why.c_str());
      continue;
    }
    const std::size_t interfacesBefore = stack_.InterfaceCount();
    TTunnelClientForm form(options_);
    Show(form);
    FillFields(form, target);
    if (c.start == Start::kTick) {
      Child<QPushButton>(form, "ConnectButton")->click();
      ASSERT_EQ(form.Controller().SessionState(), ssTunnelUp);
      form.Timer1->setInterval(20);
      form.Timer1->start();
    } else {
      QTimer::singleShot(0, &form, [&] { Child<QPushButton>(form, "ConnectButton")->click(); });
    }
    const qint64 ms = CloseDuringLoop(form, 400);
    std::printf("close to end during the %s wait (%s): %lld ms\n", c.name,
                wm_ ? "through the window manager" : "client message", static_cast<long long>(ms));
    EXPECT_GE(ms, 0) << "the close was not honoured";
    EXPECT_LT(ms, 1000) << "the close waited for the network";
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.Controller().SessionState(), ssIdle);
    EXPECT_EQ(stack_.InterfaceCount(), interfacesBefore) << "the tunnel was left behind";
    if (server) {
      EXPECT_TRUE(server->WaitClosed(1));
      if (c.quitSent) {
        ASSERT_FALSE(server->Lines().empty());
        EXPECT_EQ(server->Lines().back(), "quit");
      }
      server.reset();
    }
  }
}

// A window that ends its waits once closed, as the client's form does.
class ClosableWindow : public QWidget {
 public:
  bool closed = false;
  platform::TQtBlockingWait wait{[this] { return closed; }};

 protected:
  void closeEvent(QCloseEvent* event) override {
    closed = true;
    event->accept();
  }
};

TEST_F(WmCloseTest, OnXClosingEndsABlockedSend) {
  if (!onX_) GTEST_SKIP() << "needs an X display (ctest runs it under xvfb-run)";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const char block[4096] = {};
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  while (::send(pair[0], block, sizeof block, MSG_DONTWAIT) > 0) {
  }
  ::fcntl(pair[0], F_SETFL, 0);
  ASSERT_EQ(platform::SocketSetTimeout(pair[0], true, 30000), 0);
  ClosableWindow window;
  window.resize(200, 100);
  Show(window);
  QElapsedTimer sinceClose;
  QTimer::singleShot(300, &window, [&] {
    sinceClose.start();
    x_.Close(static_cast<xcb_window_t>(window.windowHandle()->winId()), wm_);
  });
  const long rc = platform::WaitingSend(pair[0], block, sizeof block, 0);
  ASSERT_TRUE(sinceClose.isValid());
  std::printf("close to end during a send (%s): %lld ms\n",
              wm_ ? "through the window manager" : "client message",
              static_cast<long long>(sinceClose.elapsed()));
  EXPECT_EQ(rc, -platform::wsa::WSAEINTR);
  EXPECT_LT(sinceClose.elapsed(), 1000);
  EXPECT_FALSE(window.isVisible());
  ::close(pair[0]);
  ::close(pair[1]);
}

// A real click on the button and Ctrl+L during a wait take effect only after it: the click
// starts the next connect, and the log opens then.
TEST_F(WmCloseTest, OnXInputDuringAWaitComesAfterIt) {
  if (!onX_) GTEST_SKIP() << "needs an X display (ctest runs it under xvfb-run)";
  if (QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("version")}) != 0)
    GTEST_SKIP() << "needs xdotool (apt-get install xdotool)";
  TunnelServerFixture server(SilentAfterGreeting());
  options_.receiveTimeout = 1;
  TTunnelClientForm form(options_);
  Show(form);
  form.activateWindow();
  FillFields(form, server.Target());
  auto* button = Child<QPushButton>(form, "ConnectButton");
  const QPoint centre = button->mapToGlobal(button->rect().center());
  TSessionState stateDuring = ssIdle;
  bool logDuring = true;
  QTimer::singleShot(300, &form, [&] {
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QString::number(centre.x()),
                       QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("1"),
                       QStringLiteral("key"), QStringLiteral("ctrl+l")});
    QTimer::singleShot(200, &form, [&] {
      stateDuring = form.Controller().SessionState();
      logDuring = form.LogView() != nullptr;
    });
  });
  button->click();  // waits 1 s for the reply
  EXPECT_EQ(server.Connections(), 1) << "the click started a handler during the wait";
  EXPECT_EQ(stateDuring, ssConnected);
  EXPECT_FALSE(logDuring) << "Ctrl+L opened the log during the wait";
  // Afterwards the held click connects again (and waits again), and the log opens.
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 5000 && (server.Connections() < 2 || !form.LogView())) QTest::qWait(20);
  EXPECT_EQ(server.Connections(), 2);
  ASSERT_NE(form.LogView(), nullptr);
  QTest::qWait(1500);
  // The log opened whole on the screen (its frame drawn by the window manager, where one runs).
  EXPECT_TRUE(form.screen()->availableGeometry().contains(form.LogView()->frameGeometry()))
      << "the log runs past the screen's edge";
  form.close();
}

}  // namespace
}  // namespace v6tunnel::testing
