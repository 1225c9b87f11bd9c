// Watching the system's IPv4 network over rtnetlink (RFC 3549): addresses coming and going,
// changes of the IPv4 default route, links that start or stop carrying traffic. Also the
// kernel's traffic counters of one link. Acts in the network namespace of the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace v6tunnel::platform {

struct NetEvent {
  enum Kind {
    kAddressAdded,
    kAddressRemoved,
    kDefaultRouteChanged,
    kLinkUp,
    kLinkDown,
    kEventsLost,  // the socket's buffer overran: the state must be looked at afresh
  };
  Kind kind;
  int ifindex;
  std::uint32_t address;  // IPv4, network byte order (address events only)
};

// Appends the events of one datagram of rtnetlink messages. Link messages are reported by
// their "running" state (up with carrier); `running` holds the last state seen per link, and
// only a change of it (a new running link, a link that stops or is removed) makes an event.
void ParseNetEvents(const void* data, std::size_t len, std::map<int, bool>& running,
                    std::vector<NetEvent>& out);

class NetWatch {
 public:
  NetWatch() = default;
  ~NetWatch();
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;

  // Subscribes to IPv4 address, IPv4 route and link changes and learns the links' present
  // states. 0 or -errno.
  int Open();
  // A descriptor that becomes readable when events wait; -1 when not open.
  int fd() const { return fd_; }
  // Reads every waiting datagram without blocking and appends its events.
  void Read(std::vector<NetEvent>& out);

 private:
  int fd_ = -1;
  std::map<int, bool> running_;
};

// The link (interface index) that holds the IPv4 address locally; 0 when none does.
int LinkOfIPv4(std::uint32_t address);
// True when the link holds at least one IPv4 address.
bool LinkHasIPv4(int ifindex);

struct LinkCounters {
  std::uint64_t rxPackets, txPackets, rxBytes, txBytes;
};
// The kernel's counters of a link; 0 or -errno.
int LinkGetCounters(int ifindex, LinkCounters* counters);

}  // namespace v6tunnel::platform
