// The system calls of the tunnel data path: datagram sockets for the outer packets, batched
// sends and receives, waits that a stop signal ends, and the TUN device's reads and writes.
// Results are counts or 0, and -errno on failure (errno values of <cerrno>).
#pragma once

#include <cstddef>
#include <cstdint>

namespace v6tunnel::platform {

// A raw IPv4 socket of protocol 41 bound to localV4 (any address when localV4 is not one of
// this host's: a NAT in between) and connected to remoteV4 (network order), non-blocking, with
// DF on and large buffers. Result: the descriptor or -errno.
int Raw41Open(std::uint32_t localV4, std::uint32_t remoteV4);
// A raw IPv4 socket of protocol 41 for many far ends: bound to localV4 (any address when it is
// not one of this host's), not connected, otherwise as Raw41Open. *boundV4 receives the address
// it is bound to. Result: the descriptor or -errno.
int Raw41OpenShared(std::uint32_t localV4, std::uint32_t* boundV4);
// A UDP socket bound to localV4:port (network order; any address when localV4 is not one of
// this host's, port 0 for any), non-blocking, with DF on and large buffers; connected to
// remoteV4:remotePort unless remoteV4 is 0. Result: the descriptor or -errno.
int UdpOpen(std::uint32_t localV4, std::uint16_t port, std::uint32_t remoteV4,
            std::uint16_t remotePort);
// The local port (network order) a socket is bound to, 0 when unknown.
std::uint16_t LocalPort(int fd);
// The local IPv4 address (network order) a socket sends from, 0 when unknown or any.
std::uint32_t LocalAddress(int fd);
// UDP segmentation offload: the kernel splits each send into datagrams of segment bytes.
// Receive offload: datagrams of one flow arrive glued together, with their segment size.
bool UdpSetGro(int fd, bool on);
// Outer DF: on, the path MTU is learnt instead of fragmenting for it.
int SetDontFragment(int fd, bool on);
// The path MTU the kernel knows for a connected socket, or 0.
int PathMtu(int fd);
// The path MTU the kernel knows now toward a connected socket's far end (a fresh route look-up,
// not the route the socket keeps), or 0.
int PeerPathMtu(int fd);
// The path MTU the kernel knows towards remoteV4:remotePort (network order), or 0.
int UdpPathMtu(std::uint32_t remoteV4, std::uint16_t remotePort);
void Close(int fd);

// A stop signal: readable once Signal was called.
int StopSignalOpen();
void StopSignal(int fd);

// One datagram of a batch. For a send, len is its length; segment > 0 asks the kernel to split
// it into datagrams of that size (UDP only). After a receive, len is what arrived, truncated
// tells it did not fit, segment the size of glued datagrams (0: one datagram) and from the
// sender's IPv4 address and port (network order).
struct Datagram {
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::uint16_t segment = 0;
  bool truncated = false;
  std::uint32_t fromV4 = 0;
  std::uint16_t fromPort = 0;
  std::uint32_t toV4 = 0;  // for a send on an unconnected socket: the address (0: connected)
  std::uint16_t toPort = 0;
};
constexpr std::size_t kMaxBatch = 64;
// Sends up to kMaxBatch datagrams without blocking; result: how many went, or -errno for the
// first when none did.
int SendBatch(int fd, Datagram* batch, std::size_t count);
// Receives up to count (at most kMaxBatch) datagrams without blocking into batch[i].data of
// capacity[i] bytes; result: how many, or -errno (-EAGAIN when none is waiting).
int ReceiveBatch(int fd, Datagram* batch, const std::size_t* capacity, std::size_t count);
// Sends up to kMaxBatch unsegmented datagrams with DF off, so that the kernel may fragment them,
// then turns DF back on. Calls are serialised in the process; a send of another thread on fd
// meanwhile leaves without DF too. Result: how many went, or -errno for the first when none did.
int SendWithoutDf(int fd, Datagram* batch, std::size_t count);
// Sends one datagram without blocking; result its length or -errno.
long SendOne(int fd, const void* data, std::size_t len);

// Waits until fd is readable (or writable) or stop fires: 1 ready, 2 an error or hang-up is
// reported on fd, 0 time-out, -1 stop or failure. timeoutNs < 0 waits without a limit.
int WaitReady(int fd, bool writable, int stop, long timeoutNs);

// len bytes from the kernel's random source (getrandom); 0 or -errno.
int RandomBytes(void* out, std::size_t len);

// TUN descriptor: one packet per read; a write of header and packet as one.
long ReadPacket(int fd, void* buf, std::size_t len);
int WritePacket(int fd, const void* hdr, std::size_t hdrLen, const void* pkt, std::size_t len);

}  // namespace v6tunnel::platform
