// v6tunneld: the tunnel server. Runs in the foreground; its log goes to standard error and to
// syslog; SIGTERM or SIGINT stops it, removing every tunnel. Settings: section
// "tunnel-server" of plindor.ini beside the program.
#include <cstdio>
#include <memory>
#include <string>

#include "auth/auth_obj.h"
#include "auth/authrad.h"
#include "auth/authtext.h"
#include "config/plinmisc.h"
#include "config/sys_log.h"
#include "config/windosex.h"
#include "net/sockfile.h"
#include "platform/daemon.h"
#include "server/server_log.h"
#include "server/tunnel_server.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/SimulatedStack.h"
#include "tunnel/tunnel_serv2.h"

using namespace v6tunnel;

int main() {
  InitSockfile();
  InitWinDosEx();
  InitAuthRad();
  InitAuthText();
  InitAuthObj();
  InitPlinMisc();
  InitSysLog();
  InitTunnelServ2();
  StartSockets();  // the syslog sender needs the socket library

  TServerConfig config;
  std::string error;
  if (!LoadServerConfig(config, error)) {
    std::fprintf(stderr, "v6tunneld: %s: section [tunnel-server]: %s\n", ConfigPath().c_str(),
                 error.c_str());
    return 2;
  }
  TAuthentication* auth = config.auth == TAuthMethod::Radius
                              ? static_cast<TAuthentication*>(AuthRad())
                              : static_cast<TAuthentication*>(AuthText());
  // "stack": linux (the default) or simulated, which builds no interfaces (load tests).
  std::string stackName(ReadConfigString("tunnel-server", "stack", "linux").view());
  std::unique_ptr<WinsockExt> stack;
  if (stackName == "linux") {
    stack = std::make_unique<LinuxStack>();
  } else if (stackName == "simulated") {
    stack = std::make_unique<SimulatedStack>();
  } else {
    std::fprintf(stderr, "v6tunneld: \"stack\" must be linux or simulated, not \"%s\"\n",
                 stackName.c_str());
    return 2;
  }
  SelectStack(stack.get());
  SetTunnelLogging(true);
  platform::RaiseDescriptorLimit();
  platform::InstallStopSignals();

  int rc = 0;
  {
    TTunnelServer server(config, *auth);
    if (server.Start(error)) {
      server.Run([] { return platform::StopSignalled(); });
    } else {
      ServerLog(error);
      rc = 1;
    }
  }
  SelectStack(nullptr);
  return rc;
}
