// What the operator sees of the engine: per session (user-space counters plus the kernel
// path's), and the packets no session took.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "datapath/engine_path.h"
#include "engine/session_table.h"

namespace v6tunnel::engine {

struct SessionInfo {
  std::int32_t iface = 0;
  std::string name;  // the counted name it was added with
  std::uint32_t localV4 = 0, remoteV4 = 0;
  std::uint8_t localV6[16] = {};
  std::uint8_t peerV6[16] = {};
  bool up = false;
  bool udp = false;  // over UDP: udpV4:udpPort is the client's endpoint
  std::uint32_t udpV4 = 0;
  std::uint16_t udpPort = 0;
  std::int64_t since = 0;                      // Unix time it was added
  std::uint64_t packetsOut = 0, bytesOut = 0;  // to the client
  std::uint64_t packetsIn = 0, bytesIn = 0;    // from the client
  std::uint64_t dropped = 0;                   // inbound packets refused
  std::uint64_t kernelOut = 0, kernelIn = 0;   // of the packets, those the kernel carried
};

// Packets no session took: inbound from unknown senders, outbound to no session.
struct EngineStats {
  std::uint64_t unknownSender = 0, noSession = 0, sendErrors = 0;
  int workers = 0;
  bool kernel = false;  // the kernel path carries
};

// The workers' counts of EngineStats.
struct Counters {
  std::atomic<std::uint64_t> unknownSender{0}, noSession{0}, sendErrors{0};
};

// s as the operator sees it; kernel: its slot's counts (none for kNoSlot).
SessionInfo Describe(const Session& s, const datapath::EnginePath::Counts* kernel);

// A packet of len bytes s sent or took.
inline void CountOut(Session& s, std::uint64_t packets, std::uint64_t bytes) {
  s.packetsOut.fetch_add(packets, std::memory_order_relaxed);
  s.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
}
inline void CountIn(Session& s, std::uint64_t bytes) {
  s.packetsIn.fetch_add(1, std::memory_order_relaxed);
  s.bytesIn.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace v6tunnel::engine
