// Holds one end of a tunnel up in the current network namespace, built by the tunnel object on
// the Linux stack, until SIGINT or SIGTERM; then takes it down and prints the path figures.
// Usage: tunnel_end_bench LOCALV4 REMOTEV4 LOCALV6 REMOTEV6 [udp LOCALPORT REMOTEPORT]
// (run by bench/tunnel_iperf.sh). With udp the end carries IPv6 in UDP between the two ports
// and adds no default route. DATAPATH=kernel|user|auto chooses the path (default user).
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tunnel/LinuxStack.h"
#include "tunnel/tunnel_serv2.h"

int main(int argc, char** argv) {
  using namespace v6tunnel;
  bool udp = argc == 8 && std::strcmp(argv[5], "udp") == 0;
  if (argc != 5 && !udp) {
    std::fprintf(stderr, "usage: %s LOCALV4 REMOTEV4 LOCALV6 REMOTEV6 [udp LOCALPORT REMOTEPORT]\n",
                 argv[0]);
    return 2;
  }
  in_addr l4{}, r4{};
  IPv6Address l6{}, r6{};
  if (inet_pton(AF_INET, argv[1], &l4) != 1 || inet_pton(AF_INET, argv[2], &r4) != 1 ||
      inet_pton(AF_INET6, argv[3], l6.bytes) != 1 || inet_pton(AF_INET6, argv[4], r6.bytes) != 1) {
    std::fprintf(stderr, "bad address\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the stack's threads start

  InitTunnelServ2();
  LinuxStack stack;
  LinuxStack::Datapath datapath = LinuxStack::Datapath::kUser;
  const char* choice = std::getenv("DATAPATH");
  if (choice && !LinuxStack::ParseDatapath(choice, &datapath)) {
    std::fprintf(stderr, "DATAPATH: auto, kernel or user\n");
    return 2;
  }
  stack.SetDatapath(datapath);
  if (udp) {
    LinuxStack::UdpTransport transport;
    transport.localPort = htons(static_cast<std::uint16_t>(std::atoi(argv[6])));
    transport.remotePort = htons(static_cast<std::uint16_t>(std::atoi(argv[7])));
    for (int i = 0; i < 8; ++i) transport.token[i] = static_cast<std::uint8_t>(0x5A + i);
    stack.UseUdpForNext(transport);
  }
  SelectStack(&stack);
  int rc = 0;
  {
    TIPv6Tunnel tunnel(l4.s_addr, r4.s_addr, l6, r6, !udp, 0);
    if (tunnel.SetupFailed()) {
      std::fprintf(stderr, "tunnel setup failed\n");
      rc = 1;
    } else {
      std::printf("up %s\n", stack.KernelName(tunnel.InterfaceId).c_str());
      std::fflush(stdout);
      int sig = 0;
      sigwait(&set, &sig);
      LinuxStack::PathStats s = stack.Stats(tunnel.InterfaceId);
      std::printf(
          "sent %llu received %llu dropped %llu send-errors %llu too-big %llu unknown-token "
          "%llu%s",
          static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.received),
          static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.sendErrors),
          static_cast<unsigned long long>(s.tooBig),
          static_cast<unsigned long long>(s.unknownToken), s.kernel ? " (kernel path" : "");
      if (s.kernel)
        std::printf(", %llu left to user space to merge, %llu to cut)",
                    static_cast<unsigned long long>(s.kernelToUserToMerge),
                    static_cast<unsigned long long>(s.kernelToUserToSegment));
      std::printf("\n");
    }
  }
  SelectStack(nullptr);
  return rc;
}
