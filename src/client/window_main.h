// The window client's start-up: its tunnel backend and the one window, run until it closes.
#pragma once

#include "tunnel/WinsockExt.h"

namespace v6tunnel {

// The Linux stack (TUN devices, rtnetlink, its own 6in4 data path), its data path chosen by
// the registry value "datapath" (auto when missing) on first use. Its destruction at exit
// removes any interface still present. Without CAP_NET_ADMIN and CAP_NET_RAW every call
// fails, and the window reports the failed setup.
WinsockExt& TunnelBackend();

// Runs the window until it closes (the modules are initialised); the exit status.
int RunWindow(int& argc, char** argv);

}  // namespace v6tunnel
