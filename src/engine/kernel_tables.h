// The kernel program's tables kept in step with the session table: a slot per session while
// there is one (beyond, user space carries it), its sender, prefixes, token and the prefix
// lengths in use. Every call is a no-op while the kernel path is not running; the caller holds
// the engine's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datapath/engine_path.h"
#include "datapath/udp_hub.h"
#include "engine/session_table.h"

namespace v6tunnel::engine {

class KernelTables {
 public:
  // Loads the programs onto the device with room for sessions slots. 0 or -errno, *why saying
  // what failed.
  int Start(int ifindex, std::uint32_t sessions, std::string* why);
  void Stop() { path_.Stop(); }
  bool Running() const { return path_.Running(); }

  // A slot for s while one is free, cleared.
  void TakeSlot(Session* s);
  // s goes: its slot is cleared and free again, its token dropped when it was joined.
  void Release(Session* s, bool joined);
  // The kernel's view of s: where its packets go and whether the kernel carries them.
  void Sync(Session* s);
  // One 6in4 session behind a sender (and socket) is the kernel's; several are told apart in
  // user space by their inner source; sessions over UDP are no sender's.
  void Sender(const SessionTable& table, std::uint32_t remoteV4, std::uint32_t bound);
  void Lengths(const std::vector<int>& longestFirst);
  void SetPrefix(const std::uint8_t prefix[16], int length, std::uint32_t slot);
  void DropPrefix(const std::uint8_t prefix[16], int length);
  // s joined hub under its token.
  void Joined(Session* s, datapath::UdpHub* hub);
  // The slot's counts (its figures are read under the shared lock).
  datapath::EnginePath::Counts Read(std::uint32_t slot) const { return path_.Read(slot); }

 private:
  mutable datapath::EnginePath path_;
  bool hubInKernel_ = false;
  std::vector<std::uint32_t> freeSlots_;
  std::uint32_t nextSlot_ = 0;
};

}  // namespace v6tunnel::engine
