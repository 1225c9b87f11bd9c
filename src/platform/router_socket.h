// The LAN side of a router: a raw ICMPv6 socket on one interface that takes router
// solicitations and sends router advertisements (hop limit 255, RFC 4861 §6.1), the
// interface's link-layer address, and the IPv6 settings of net.ipv6.conf. Needs CAP_NET_RAW
// for the socket and CAP_NET_ADMIN for the settings. Results are 0 (or a count) or -errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace v6tunnel::platform {

// The index of the interface of that name; 0 when there is none.
int LinkIndexOf(std::string_view name);
// The 6-byte link-layer address of an Ethernet-like interface; -ENOENT for other kinds.
int LinkHardwareAddress(int ifindex, std::uint8_t mac[6]);

// net.ipv6.conf.<name>.<key> ("all" for the whole machine); -ENOENT where the kernel has no
// such setting.
int Ip6ConfRead(std::string_view name, std::string_view key, int* value);
int Ip6ConfWrite(std::string_view name, std::string_view key, int value);
// The names under net.ipv6.conf: every interface, "all" and "default".
std::vector<std::string> Ip6ConfNames();

class RouterSocket {
 public:
  RouterSocket() = default;
  ~RouterSocket();
  RouterSocket(const RouterSocket&) = delete;
  RouterSocket& operator=(const RouterSocket&) = delete;

  // Bound to the interface, in the all-routers group, taking router solicitations only.
  int Open(int ifindex);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // An ICMPv6 message (checksum left to the kernel) to `to`, or to all nodes (ff02::1) when
  // null, from the interface's link-local address.
  int Send(const std::uint8_t* message, std::size_t len, const std::uint8_t* to = nullptr);
  // Waits up to timeoutMs for a message or for `wake` (a descriptor that turns readable):
  // 1 a message waits, 2 woken, 0 timed out.
  int Wait(int wake, int timeoutMs);
  // One message that arrived with hop limit 255: its length (cut to cap), its sender in from.
  // -EAGAIN when none waits; messages with another hop limit are dropped as -EAGAIN.
  long Receive(std::uint8_t* buf, std::size_t cap, std::uint8_t from[16]);

 private:
  int fd_ = -1;
  int ifindex_ = 0;
};

}  // namespace v6tunnel::platform
