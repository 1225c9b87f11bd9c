// The server's shared engine: one multi-queue TUN device with the pool (and the routed pool)
// routed into it, one raw protocol-41 socket per local IPv4 address, a data worker per queue,
// and the sessions in a table the workers look up per packet. With the kernel path, TC
// programs carry the sessions' packets; what they pass on takes the workers.
// Calls return 0 (or a number) or -errno; -ENODEV for a number that is no session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datapath/path_mtu.h"
#include "datapath/udp_hub.h"
#include "engine/kernel_tables.h"
#include "engine/session_table.h"
#include "engine/stats.h"
#include "engine/writer_first_lock.h"

namespace v6tunnel::engine {

struct Worker;

enum class Datapath { kAuto, kKernel, kUser };

class Engine final : private SessionHost {
 public:
  static constexpr std::int32_t kLoopbackInterface = SessionTable::kLoopbackInterface;
  static constexpr std::uint32_t kKernelSessions = 16384;

  // workers: 0 for one per core; routeMetric: of the pool's routes.
  Engine(const std::uint8_t pool[16], int poolLength, int workers, std::uint32_t routeMetric);
  ~Engine();  // stops the workers; the device, its route and sockets go

  // Before Start.
  void SetDatapath(Datapath datapath, std::uint32_t sessions);
  void SetRoutedPool(const std::uint8_t prefix[16], int length);
  void UseUdpHub(datapath::UdpHub* hub);
  std::string DatapathNote() const;
  bool KernelPath() const;

  // 0 or -errno (-EEXIST: the pool is routed already, -EADDRINUSE: the routed pool is).
  int Start();
  std::string DeviceName() const;

  // A new session's number (starts the engine when not started).
  std::int32_t Add(const char* name, std::size_t length);
  std::int32_t Remove(std::int32_t iface);
  // The MTU a session reports (room for UDP when a hub is in use).
  std::int32_t Mtu(std::int32_t iface, std::int32_t* mtu) const;
  std::int32_t SetMtu(std::int32_t iface, std::int32_t mtu);
  std::int32_t Forwarding(std::int32_t iface) const;
  std::int32_t SetOuter(std::int32_t iface, std::uint32_t localV4, std::uint32_t remoteV4);
  std::int32_t SetAddress(std::int32_t iface, const std::uint8_t* localV6,
                          std::int32_t prefixLength, const std::uint8_t* remoteV6);
  // A route handle, or 0 when refused.
  std::int32_t AddRoute(const std::uint8_t* destination, std::int32_t prefixLength,
                        std::int32_t iface);
  std::int32_t DelRoute(std::int32_t routeHandle);  // 1, or 0 for no such route
  std::int32_t SetUp(std::int32_t iface, bool up);
  std::int32_t JoinUdpHub(std::int32_t iface, const std::uint8_t token[8]);

  std::vector<SessionInfo> Sessions() const;
  bool Info(std::int32_t iface, SessionInfo* info) const;
  EngineStats Stats() const;

 private:
  int StartLocked();
  // Socket for localV4 (opened, and watched by every worker, the first time). 0 or -errno.
  int OuterSocket(std::uint32_t localV4, Socket** out);
  void AddPrefix(const std::uint8_t prefix[16], int length, Session* s);
  void DropPrefix(const std::uint8_t prefix[16], int length, Session* s);
  void DropOuter(Session* s);

  // The workers (workers.cpp).
  void Run(Worker& w);
  void FromDevice(Worker& w);
  void FromSocket(Worker& w, Socket& sock);
  void FromHub(Session& s, const void* hdr, const std::uint8_t* pkt, std::size_t len) override;
  // From the hub's thread, which holds its table (the hub is never called with mu_ held).
  void Moved(Session& s) override;

  int wantWorkers_;
  std::uint32_t routeMetric_;
  mutable WriterFirstLock mu_;  // the tables; workers read them per batch
  SessionTable table_;
  bool started_ = false;
  int startError_ = 0;
  int ifindex_ = 0;
  std::string deviceName_;
  int stop_ = -1;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Socket>> sockets_;

  datapath::UdpHub* hub_ = nullptr;
  Datapath datapath_ = Datapath::kAuto;
  std::uint32_t kernelSessions_ = kKernelSessions;
  KernelTables kernel_;
  std::string datapathNote_;
  Counters counters_;
  datapath::TooBigLimit tooBigLimit_;  // Packet Too Big messages the workers send
};

}  // namespace v6tunnel::engine
