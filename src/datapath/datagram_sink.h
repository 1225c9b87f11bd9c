// Split packets as datagrams out[*count], out[*count + 1], ...: one each, in the room their data
// already points at (a batch's slots of the largest packet each).
#pragma once

#include <cstddef>
#include <cstdint>

#include "datapath/offload.h"
#include "platform/packet_io.h"

namespace v6tunnel::datapath {

class DatagramSink final : public PacketSink {
 public:
  DatagramSink(platform::Datagram* out, std::size_t* count) : out_(out), count_(count) {}
  std::uint8_t* Slot(std::size_t) override { return out_[*count_].data; }
  void Done(std::size_t len) override {
    platform::Datagram& d = out_[(*count_)++];
    d.len = len;
    d.segment = 0;
    d.toV4 = 0;
  }

 private:
  platform::Datagram* out_;
  std::size_t* count_;
};

}  // namespace v6tunnel::datapath
