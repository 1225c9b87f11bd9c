// A data worker: one queue of the shared device, its thread and the batches it fills. Its
// loops (Engine::Run and the From* calls) live in workers.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "datapath/offload.h"
#include "datapath/packet.h"
#include "datapath/path_mtu.h"
#include "platform/packet_io.h"
#include "platform/tun.h"

namespace v6tunnel::engine {

constexpr std::size_t kBatch = platform::kMaxBatch;
constexpr std::size_t kMaxPacket = 65536;

// Outer datagrams for one socket, or slots for one receive.
struct Slots {
  Slots() : data(new std::uint8_t[kBatch * kMaxPacket]) {
    for (std::size_t i = 0; i < kBatch; ++i) d[i].data = Slot(i);
  }
  std::uint8_t* Slot(std::size_t i) { return data.get() + i * kMaxPacket; }
  std::size_t Free() const { return kBatch - count; }
  std::unique_ptr<std::uint8_t[]> data;
  platform::Datagram d[kBatch];
  std::size_t count = 0;
  int fd = -1;  // the socket the queued datagrams leave on
  // What a datagram too big for its path needs: whether fd is the UDP hub's, the session's
  // address (the Packet Too Big's source) per datagram, and the worker's device, limit and room.
  bool udp = false;
  std::uint8_t from[kBatch][16];
  const platform::TunDevice* tun = nullptr;
  datapath::TooBigLimit* limit = nullptr;
  std::uint8_t* reply = nullptr;
};

struct Worker {
  Worker(const platform::TunDevice& queue, datapath::TooBigLimit& limit);
  platform::TunDevice tun;
  int epoll = -1;
  std::thread thread;
  Slots out, in, replies;
  std::uint8_t read[sizeof(datapath::VnetHdr) + kMaxPacket];
  std::uint8_t reply[datapath::kIp6MinMtu];
  datapath::Coalescer merge;
};

// Sends every queued datagram, waiting briefly while the socket is full; empties out.
void SendAll(Slots& out, int stop, std::atomic<std::uint64_t>& errors);

}  // namespace v6tunnel::engine
