// The server engine's kernel fast path: one pair of TC programs for every session, on the
// engine's TUN device (egress) and on each outer device a session's packets use (ingress),
// with tables keyed by inner prefix, outer sender and UDP token that point at a session's slot.
// What the programs pass on reaches the user-space engine as before. Each call is O(1) in the
// number of sessions. Not thread-safe: the engine calls it under its own lock (reads may run
// side by side). The programs stay attached only while this object (and the process) lives.
// A thread of its own keeps the path MTUs the kernel learnt toward the sessions' far ends in
// the programs' table, every second: larger packets are left to user space, which answers them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/tc_programs.h"

namespace v6tunnel::datapath {

class EnginePath {
 public:
  static constexpr std::uint32_t kNoSlot = 0xffffffffu;

  // A session's slot as the programs use it (addresses and ports in network order).
  struct Session {
    bool active = false;  // false: every packet of it is user space's
    bool udp = false;     // over UDP to remoteV4:remotePort from localPort, with the token
    std::uint32_t localV4 = 0, remoteV4 = 0;
    std::uint16_t localPort = 0, remotePort = 0;
    int outerIfindex = 0;
    std::uint32_t mtu = 0;
    std::uint8_t token[8] = {};
    std::uint8_t ownV6[16] = {};
  };
  struct Counts {
    std::uint64_t outPackets = 0, outBytes = 0, inPackets = 0, inBytes = 0, dropped = 0;
  };

  // False when this build carries no programs.
  static bool Built();
  // The kernel memory the tables take for this many sessions (each with one prefix, sender and
  // token), in bytes, on this machine's CPUs.
  static std::size_t MemoryFor(std::uint32_t slots);

  // Loads the programs with room for slots sessions and attaches the egress one to the TUN
  // device. 0 or -errno with *why saying what failed; on failure nothing stays attached.
  int Start(int tunIfindex, std::uint32_t slots, std::string* why);
  bool Running() const { return running_; }
  std::uint32_t Slots() const { return slots_; }
  void Stop();

  // The ingress program on the device (once per device). 0 or -errno.
  int Watch(int outerIfindex, std::string* why);
  // The UDP hub's address (0: any) and port (0: no hub).
  int SetHub(std::uint32_t v4, std::uint16_t port);
  // The prefix lengths in use, longest first: only the first few are tried in the kernel.
  int SetLengths(const std::vector<int>& longestFirst);

  int SetSession(std::uint32_t slot, const Session& session);
  // Marks the slot unused and clears its counters.
  int ClearSession(std::uint32_t slot);
  // slot kNoSlot: the prefix is a session's that the kernel does not carry.
  int SetPrefix(const std::uint8_t prefix[16], int length, std::uint32_t slot);
  int DropPrefix(const std::uint8_t prefix[16], int length);
  // slot kNoSlot: several sessions (or one the kernel does not carry) behind that sender.
  int SetSender(std::uint32_t remoteV4, std::uint32_t localV4, std::uint32_t slot);
  int DropSender(std::uint32_t remoteV4, std::uint32_t localV4);
  int SetToken(const std::uint8_t token[8], std::uint32_t slot);
  int DropToken(const std::uint8_t token[8]);

  Counts Read(std::uint32_t slot);

 private:
  int WriteConfig();
  // The far end a slot sends to (0: none), counted per address for the path-MTU watcher.
  void SetRemote(std::uint32_t slot, std::uint32_t remoteV4);
  void WatchPathMtus();
  void MirrorPathMtus();

  platform::TcPrograms programs_;
  bool running_ = false;
  std::uint32_t slots_ = 0;
  int tunIfindex_ = 0;
  std::uint32_t hubV4_ = 0;
  std::uint16_t hubPort_ = 0;
  std::vector<int> lengths_;
  std::vector<int> watched_;
  std::vector<unsigned char> scratch_;

  std::thread mtuWatch_;
  std::mutex mtuMu_;  // the four below
  std::condition_variable mtuWake_;
  bool mtuStop_ = false;
  std::vector<std::uint32_t> slotRemote_;
  std::unordered_map<std::uint32_t, int> remotes_;  // far ends and how many slots send there
  std::unordered_map<std::uint32_t, std::uint32_t> mirrored_;  // the watcher's own
};

}  // namespace v6tunnel::datapath
