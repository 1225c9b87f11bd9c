/*
 * Copies one session's state and counters into a plain value for display, so the caller holds no
 * pointer into the session afterwards.
 */
#include "engine/stats.h"

#include <cstring>

namespace v6tunnel::engine {

SessionInfo Describe(const Session& s, const datapath::EnginePath::Counts* kernel) {
  SessionInfo info;
  info.iface = s.id;
  info.name = s.name;
  info.since = s.since;
  info.localV4 = s.localV4;
  info.remoteV4 = s.remoteV4;
  std::memcpy(info.localV6, s.local, 16);
  std::memcpy(info.peerV6, s.peer, 16);
  info.up = s.up;
  datapath::UdpHub::Endpoint at;
  if (s.hub && s.LatestEndpoint(&at)) {
    info.udp = true;
    info.udpV4 = at.v4;
    info.udpPort = at.port;
  }
  // Relaxed loads: each counter is read whole, but packets and bytes may belong to slightly
  // different instants while workers count.
  info.packetsOut = s.packetsOut.load(std::memory_order_relaxed);
  info.bytesOut = s.bytesOut.load(std::memory_order_relaxed);
  info.packetsIn = s.packetsIn.load(std::memory_order_relaxed);
  info.bytesIn = s.bytesIn.load(std::memory_order_relaxed);
  info.dropped = s.dropped.load(std::memory_order_relaxed);
  if (kernel) {
    info.packetsOut += kernel->outPackets;
    info.bytesOut += kernel->outBytes;
    info.packetsIn += kernel->inPackets;
    info.bytesIn += kernel->inBytes;
    info.dropped += kernel->dropped;
    // The kernel's share is also kept apart: 10 packets from workers and 90 from the kernel give
    // packetsOut 100, kernelOut 90.
    info.kernelOut = kernel->outPackets;
    info.kernelIn = kernel->inPackets;
  }
  return info;
}

}  // namespace v6tunnel::engine
