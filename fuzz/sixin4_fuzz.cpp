// The 6in4 data path's handling of datagrams from the network and packets from the device:
// never reads or writes outside a packet, and every merged packet it writes is well formed
// with a valid checksum once completed.
// deps: v6_datapath
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "datapath/offload.h"
#include "datapath/packet.h"

using namespace v6tunnel::datapath;

namespace {

void Check(void*, const VnetHdr& hdr, const std::uint8_t* pkt, std::size_t len) {
  if (len > 65535) std::abort();
  if (hdr.gsoType == kGsoNone) return;
  auto copy = std::make_unique<std::uint8_t[]>(len);
  std::memcpy(copy.get(), pkt, len);
  if (!CompleteChecksum(copy.get(), len, hdr.csumStart, hdr.csumOffset)) std::abort();
  if (!WellFormedIp6(copy.get(), len) || !TcpChecksumValid(copy.get(), len)) std::abort();
}

struct Discard final : PacketSink {
  std::uint8_t* Slot(std::size_t size) override {
    if (size > sizeof buf) std::abort();
    return buf;
  }
  void Done(std::size_t) override {}
  std::uint8_t buf[65536];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact heap copy, so that AddressSanitizer sees any access past the datagram.
  auto pkt = std::make_unique<std::uint8_t[]>(size);
  if (size) std::memcpy(pkt.get(), data, size);
  std::uint8_t own[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  std::uint32_t remote = 0x020200c0;  // 192.0.2.2 in network order
  std::size_t off = 0, len = 0;
  static Coalescer merge(Check, nullptr);
  if (Decapsulate(pkt.get(), size, remote, own, &off, &len) == Decap::kOk) {
    if (off + len > size) std::abort();
    merge.Add(pkt.get() + off, len);
  }
  // The same bytes as an inner packet, and as a device read with its vnet header.
  if (size >= kIp6Header && WellFormedIp6(pkt.get(), size)) merge.Add(pkt.get(), size);
  merge.Flush();
  if (size >= sizeof(VnetHdr)) {
    VnetHdr hdr;
    std::memcpy(&hdr, data, sizeof hdr);
    std::size_t n = size - sizeof hdr;
    auto dev = std::make_unique<std::uint8_t[]>(n ? n : 1);
    std::memcpy(dev.get(), data + sizeof hdr, n);
    static Discard sink;
    if (SegmentCount(dev.get(), n, hdr) <= 64) SplitForSend(dev.get(), n, hdr, sink);
  }
  return 0;
}
