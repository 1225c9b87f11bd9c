// The 6in4 data path (RFC 4213) of one tunnel: IPv6 packets read from a TUN device leave in
// IPv4 protocol-41 datagrams to the far end, and datagrams from the far end enter the TUN
// device. One thread per direction; both stop on Stop(), destruction, or when the TUN device
// goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/tun.h"

namespace v6tunnel::platform {

class SixIn4Path {
 public:
  struct Counters {
    std::atomic<std::uint64_t> sent{0};          // packets encapsulated and sent
    std::atomic<std::uint64_t> received{0};      // packets delivered to the TUN device
    std::atomic<std::uint64_t> dropped{0};       // inbound packets refused by the checks
    std::atomic<std::uint64_t> sendErrors{0};    // outbound packets the network refused
    std::atomic<std::uint64_t> tooBig{0};        // Packet Too Big messages answered
    std::atomic<std::uint64_t> socketErrors{0};  // errors (ICMP reports) read off the socket
  };

  SixIn4Path();
  ~SixIn4Path();
  SixIn4Path(const SixIn4Path&) = delete;
  SixIn4Path& operator=(const SixIn4Path&) = delete;

  // Starts both directions between tun (borrowed: it must outlive the path) and a raw
  // protocol-41 socket bound to localV4 and connected to remoteV4 (network order). When
  // localV4 is not an address of this host (a NAT in between), the socket is bound to any
  // address. Result 0 or -errno (-ENOMEM without buffers, -EAGAIN without threads: then
  // nothing is left running or open); a running path is stopped first. Never throws.
  int Start(const TunDevice& tun, std::uint32_t localV4, std::uint32_t remoteV4);

  // For tests: the next Start in this process fails at this step as the system would fail it.
  enum class Fault { kNone, kBuffers, kFirstThread, kSecondThread };
  static void InjectFault(Fault fault);
  void Stop();
  // False once stopped or after the TUN device went away.
  bool Running() const { return running_.load(); }
  // The local IPv6 address: inner packets from it are refused, and it signs Packet Too Big.
  void SetLocalV6(const std::uint8_t address[16]);

  const Counters& counters() const { return counters_; }

 private:
  class Batch;
  struct Buffers;
  int StartThreads();
  void Outbound();
  void Inbound();
  void SendBatch(Batch& batch);
  void AnswerTooBig(const std::uint8_t* pkt, std::size_t len);
  bool WaitWritable();
  // True when more datagrams arrive within a short wait.
  bool MoreSoon();
  void Halt();
  void LocalV6(std::uint8_t out[16]);
  // Writes one packet to the device (with a vnet header when it has them); false when the
  // device is gone.
  bool WriteTun(const void* vnetHdr, const std::uint8_t* pkt, std::size_t len);

  TunDevice tun_;
  int raw_ = -1;
  int stop_ = -1;  // eventfd: readable once the path must stop
  std::uint32_t remoteV4_ = 0;
  std::thread out_, in_;
  std::unique_ptr<Buffers> bufs_;  // made before the threads, so they never allocate
  std::atomic<bool> running_{false};
  std::mutex localMu_;
  std::uint8_t localV6_[16] = {};
  Counters counters_;
};

}  // namespace v6tunnel::platform
