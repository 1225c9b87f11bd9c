// TUN devices: a layer-3 interface whose packets are read from and written to a descriptor.
// The device lives while its descriptor is open (not persistent) and belongs to the network
// namespace of the thread that opened it.
#pragma once

namespace v6tunnel::platform {

// The virtio-net header before each packet of a vnetHdr device (little-endian fields).
constexpr int kVnetHdrLen = 10;

struct TunDevice {
  int fd = -1;  // non-blocking, close-on-exec
  int ifindex = 0;
  char name[16] = {};
  bool vnetHdr = false;  // each packet is preceded by a virtio_net_hdr (offloads on)
};

// Creates a device named after pattern ("v6t%d": the kernel picks the number). With vnetHdr
// the device carries TSO/checksum offloads. Result 0 or -errno; on failure nothing is left.
int TunOpen(const char* pattern, bool vnetHdr, TunDevice* out);
// A multi-queue device: queues descriptors of one device, written to out[0..queues) (each with
// the device's name and index). Result 0 or -errno; on failure nothing is left.
int TunOpenQueues(const char* pattern, bool vnetHdr, int queues, TunDevice* out);
// Closes the descriptor, which removes the device.
void TunClose(TunDevice* dev);

}  // namespace v6tunnel::platform
