// The window client's start-up: backend choice, the application object and the window.
#include "client/window_main.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cstdio>
#include <string>
#include <string_view>

#include "client/settings.h"
#include "client/tunnel_client_form.h"
#include "net/sockfile.h"
#include "platform/qt/application.h"
#include "tunnel/LinuxStack.h"

namespace v6tunnel {
namespace {

void SockfileWarning(std::string_view text, std::string_view caption) {
  QMessageBox::warning(nullptr, QString::fromLatin1(caption.data(), caption.size()),
                       QString::fromLatin1(text.data(), text.size()));
}

}  // namespace

WinsockExt& TunnelBackend() {
  static LinuxStack linuxStack;
  // The initialiser of a local static runs once, even when several threads arrive together, so the
  // setting is read and applied before the first caller gets the reference, and a later change to
  // it goes unnoticed until the next start.
  static const bool chosen = [] {
    std::string text;
    try {
      text = std::string(LoadDatapathSetting().view());
    } catch (const SettingsError& e) {
      std::fprintf(stderr, "v6tunnel: datapath setting unreadable (%s); auto\n", e.what());
    }
    LinuxStack::Datapath d = LinuxStack::Datapath::kAuto;
    // After a failed read the text is still empty, so this test is skipped, kAuto stands and just
    // the first message is printed.
    if (!text.empty() && !LinuxStack::ParseDatapath(text, &d))
      std::fprintf(stderr, "v6tunnel: unknown datapath \"%s\"; auto\n", text.c_str());
    linuxStack.SetDatapath(d);
    return true;
  }();
  (void)chosen;
  return linuxStack;
}

int RunWindow(int& argc, char** argv) {
  platform::TApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("v6tunnel"));
  SetSockfileMessageBox(SockfileWarning);
  int result = 0;
  {
    // The inner block destroys the window while the application object, which Qt widgets need,
    // still exists, and before the message box hook is cleared.
    TTunnelClientForm TunnelClientForm;
    TunnelClientForm.show();
    result = QApplication::exec();
  }
  SetSockfileMessageBox(nullptr);  // no window toolkit after this point
  return result;
}

}  // namespace v6tunnel
