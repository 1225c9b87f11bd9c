// v6tunneld's start-up once its modules are initialised: reads and checks the settings, builds
// the stack and the server, gives root up, reports to systemd and serves until a stop signal.
#pragma once

namespace v6tunnel {

struct TServerOptions {
  bool check = false;   // --check: judge the settings, print what would be served, exit
  bool status = false;  // --status: list the running server's sessions, exit
};

// The exit status: 0 after a clean stop; 1 when serving failed; 2 for unusable settings
// (1 with --check).
int RunServer(const TServerOptions& options);

}  // namespace v6tunnel
