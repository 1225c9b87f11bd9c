// The kernel fast path of one tunnel end: TC programs that wrap the TUN device's outbound
// packets and send them straight to the far end, and unwrap the far end's packets on the
// outer device and hand them to the TUN device, without a copy to user space. Whatever the
// programs pass on (too big for the path, fragments, other senders, keep-alives, ICMP) still
// reaches the user-space path, which runs beside it. Over UDP, while the outer device cannot
// cut UDP super-packets itself (watched every second), TCP data goes to user space too: its
// checksummed datagrams are what the far end's link can glue. The programs stay attached only
// while this object (and the process) lives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/link_features.h"
#include "platform/tc_programs.h"

namespace v6tunnel::datapath {

class KernelPath {
 public:
  struct Config {
    int tunIfindex = 0;
    std::uint32_t localV4 = 0, remoteV4 = 0;  // network order; localV4 0: the route's source
    bool udp = false;
    std::uint16_t localPort = 0, remotePort = 0;  // network order
    std::uint8_t token[8] = {};
  };
  struct Figures {
    std::uint64_t sent, sentBytes, sendErrors, tooBigToUser;
    std::uint64_t received, receivedBytes, dropped, receiveErrors;
    std::uint64_t toUserToMerge;    // UDP datagrams left to user space to merge
    std::uint64_t toUserToSegment;  // UDP: outbound TCP data left to user space to cut
    bool tcpDataToUser;             // UDP: the outer device cannot cut super-packets now
  };

  // False when this build carries no programs.
  static bool Built();

  KernelPath() = default;
  ~KernelPath() { Stop(); }
  KernelPath(const KernelPath&) = delete;
  KernelPath& operator=(const KernelPath&) = delete;

  // Loads and attaches the programs. 0 or -errno, with *why saying what failed; on failure
  // nothing stays attached.
  int Start(const Config& config, std::string* why);
  // The local IPv6 address: inner packets from it are refused.
  void SetLocalV6(const std::uint8_t address[16]);
  // The path MTU to the far end learnt from the network (0: the outer device's MTU): larger
  // packets are left to user space. The user-space path tells it every second and at each
  // error report.
  void SetPathMtu(int mtu);
  bool Running() const { return running_; }
  // The device the outer packets leave by and arrive on.
  int OuterIfindex() const { return outerIfindex_; }
  Figures Read();
  void Stop();

 private:
  int Write();
  bool TcpDataToUser();
  // Whether the outer device cuts UDP super-packets itself; the programs follow.
  void CheckLink();
  void Watch();

  platform::TcPrograms programs_;
  platform::LinkFeatures features_;
  std::thread watch_;
  std::condition_variable wake_;
  Config config_;
  int outerIfindex_ = 0;
  std::mutex mu_;  // the settings below, written from two threads
  std::uint8_t ownV6_[16] = {};
  std::uint32_t pathMtu_ = 0;
  bool tcpDataToUser_ = false;
  bool stopping_ = false;
  bool running_ = false;
};

}  // namespace v6tunnel::datapath
