// The Linux stack's records of an interface and of a route, shared by its source files.
#pragma once

#include <cstdint>
#include <memory>

#include "datapath/kernel_path.h"
#include "datapath/sixin4_path.h"
#include "platform/netlink.h"
#include "platform/tun.h"
#include "tunnel/LinuxStack.h"

namespace v6tunnel {

struct LinuxStack::Interface {
  platform::TunDevice tun;
  std::unique_ptr<datapath::TunnelPath> path;    // none until SetV4Tunnel
  std::unique_ptr<datapath::KernelPath> kernel;  // beside path when the programs run
  std::unique_ptr<UdpTransport> udp;             // the transport chosen at its creation
  datapath::UdpHub* hub = nullptr;               // the server's UDP end it may join
  bool up = false;
  bool gone = false;     // removed by RemoveAllInterfaces
  bool inGroup = false;  // in the stack's link group
  bool haveAddress = false;
  std::uint32_t remoteV4 = 0;
  std::uint8_t local[16] = {};
  std::uint8_t peer[16] = {};
  int prefixLength = 0;
};

struct LinuxStack::Route {
  platform::Route6 route;
  bool installed = false;
};

}  // namespace v6tunnel
