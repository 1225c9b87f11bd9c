// v6tunnel: the IPv6-over-IPv4 tunnel client. Initialises every module once in dependency
// order, runs the one window until it closes, and ends; the connection opener's exit hook
// releases the socket library after main() returns.
#include <QMessageBox>
#include <QString>
#include <string_view>

#include "auth/auth_obj.h"
#include "auth/authrad.h"
#include "auth/authtext.h"
#include "client/tunnel_client_form.h"
#include "config/plinmisc.h"
#include "config/sys_log.h"
#include "config/windosex.h"
#include "console/qt/QtConsoleHost.h"
#include "net/sockfile.h"
#include "platform/qt/application.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/WinsockExt.h"
#include "tunnel/tunnel_serv2.h"

namespace {

using namespace v6tunnel;

// The tunnel backend: the Linux stack (TUN devices, rtnetlink, its own 6in4 data path). Its
// destruction at exit removes any interface still present. Without CAP_NET_ADMIN and
// CAP_NET_RAW every call fails, and the window reports the failed setup.
WinsockExt& TunnelBackend() {
  static LinuxStack linuxStack;
  return linuxStack;
}

// The modules' start-up, in dependency order. Modules without start-up work are not listed.
void InitModules() {
  SelectStack(&TunnelBackend());  // the stack extension bindings
  InitWinDosEx();                 // the program's own file name
  InitSockfile();                 // installs the exit hook that releases the socket library
  InitWinCrt();                   // std::cin/std::cout bound to the console (no window yet)
  InitAuthRad();                  // AuthRad
  InitAuthText();                 // AuthText
  InitAuthObj();                  // Authentication and AuthList
  InitPlinMisc();                 // the path of plindor.ini
  InitSysLog();                   // the syslog collector from plindor.ini
  InitTunnelServ2();              // the tunnel table and its lock
}

void SockfileWarning(std::string_view text, std::string_view caption) {
  QMessageBox::warning(nullptr, QString::fromLatin1(caption.data(), caption.size()),
                       QString::fromLatin1(text.data(), text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  InitModules();
  v6tunnel::platform::TApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("v6tunnel"));
  SetSockfileMessageBox(SockfileWarning);
  int result = 0;
  {
    TTunnelClientForm TunnelClientForm;
    TunnelClientForm.show();
    result = QApplication::exec();
  }
  SetSockfileMessageBox(nullptr);  // no window toolkit after this point
  return result;
}
