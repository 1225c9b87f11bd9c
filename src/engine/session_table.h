// The engine's sessions and the tables that find one per packet: by number, by the outer
// sender (a remote IPv4 address, shared by users behind one NAT), and by the longest
// registered prefix holding an inner address (a session's own prefix or a route sent to it).
// Plain data: the caller holds the lock and keeps the kernel's copy in step.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "datapath/engine_path.h"
#include "datapath/udp_hub.h"

namespace v6tunnel::engine {

constexpr int kDeviceMtu = 1500;

// True when addr lies in prefix/length.
bool InPrefix(const std::uint8_t* addr, const std::uint8_t* prefix, int length);
// True for a packet to a link-scope destination (ff02::/16, fe80::/10). From a source that is
// not the session's, it is the chatter of the client's own tunnel device (router solicitations,
// MLD reports from its link-local address): dropped, but nobody is to blame for it.
bool LinkScopeDestination(const std::uint8_t* ip6);

// A raw protocol-41 socket for one local address.
struct Socket {
  int fd = -1;
  std::uint32_t requested = 0;  // the local address asked for
  std::uint32_t bound = 0;      // the one bound (0: any)
};

struct Session;

// Where the hub's calls into a session go.
class SessionHost {
 public:
  // A packet the hub received for s.
  virtual void FromHub(Session& s, const void* hdr, const std::uint8_t* pkt, std::size_t len) = 0;
  // s's endpoint moved.
  virtual void Moved(Session& s) = 0;

 protected:
  ~SessionHost() = default;
};

// A session; also a member of the UDP hub, whose thread hands it the packets with its token.
struct Session final : public datapath::UdpHub::Member {
  explicit Session(SessionHost* owner) : host(owner) {}
  void OwnV6(std::uint8_t out[16]) override;
  bool Offloads() override { return true; }
  void Write(const datapath::VnetHdr* hdr, const std::uint8_t* pkt, std::size_t len) override;
  void Refused() override { dropped.fetch_add(1, std::memory_order_relaxed); }
  void Moved() override;
  bool PeerV6(std::uint8_t out[16]) override;
  // Over UDP once the client's first datagram with the token came.
  bool OverUdp() const;

  SessionHost* host;
  datapath::UdpHub* hub = nullptr;  // joined to it
  std::uint8_t token[datapath::kTokenLen] = {};
  std::array<std::uint8_t, 16> own{};  // local, for the hub's thread
  std::int32_t id = 0;
  std::string name;
  std::int64_t since = 0;
  bool up = false;
  int mtu = kDeviceMtu;
  Socket* sock = nullptr;  // none until an outer pair is set
  std::uint32_t localV4 = 0, remoteV4 = 0;
  bool haveAddress = false;
  std::uint8_t local[16] = {};
  std::uint8_t peer[16] = {};
  int prefixLength = 0;
  std::vector<std::int32_t> routes;
  // The kernel path: the session's slot, and the routes its 6in4 and UDP packets take.
  std::uint32_t slot = datapath::EnginePath::kNoSlot;
  int outerIf = 0;
  std::uint32_t routeSource = 0;
  std::uint64_t udpAt = 0;  // the endpoint udpIf and udpSource belong to
  int udpIf = 0;
  std::uint32_t udpSource = 0;
  std::atomic<std::uint64_t> packetsOut{0}, bytesOut{0}, packetsIn{0}, bytesIn{0}, dropped{0};
};

struct RouteEntry {
  std::uint8_t prefix[16];
  int length;
  Session* sess;
};

class SessionTable {
 public:
  static constexpr std::int32_t kLoopbackInterface = 1;

  SessionTable(const std::uint8_t pool[16], int poolLength);
  void SetRoutedPool(const std::uint8_t prefix[16], int length);
  bool HasRoutedPool() const { return routedLength_ >= 0; }
  const std::uint8_t* Pool() const { return pool_; }
  int PoolLength() const { return poolLength_; }
  const std::uint8_t* RoutedPool() const { return routedPool_; }
  int RoutedLength() const { return routedLength_; }
  // prefix/length lies inside the pool, or the routed pool.
  bool InPool(const std::uint8_t addr[16], int length) const;
  bool InRoutedPool(const std::uint8_t addr[16], int length) const;

  // Takes s under the next free number (never the loopback's, not reused while held).
  // Throws std::bad_alloc.
  Session* Add(std::unique_ptr<Session> s);
  Session* Find(std::int32_t id) const;
  // Takes the session out of the number table only (its prefixes and sender stay).
  std::unique_ptr<Session> Take(std::int32_t id);
  std::vector<std::int32_t> Ids() const;

  // The session of the longest registered prefix holding addr.
  Session* ByDestination(const std::uint8_t addr[16]) const;
  bool Taken(const std::uint8_t prefix[16], int length) const;
  // True when the lengths in use changed. Throws std::bad_alloc.
  bool AddPrefix(const std::uint8_t prefix[16], int length, Session* s);
  // Drops prefix/length if it is s's: *dropped says so; true when the lengths in use changed.
  bool DropPrefix(const std::uint8_t prefix[16], int length, Session* s, bool* dropped);
  // The lengths with entries, longest first.
  const std::vector<int>& Lengths() const { return usedLengths_; }

  // The sessions behind a remote IPv4 address (null: none).
  const std::vector<Session*>* ByOuter(std::uint32_t remoteV4) const;
  void AddOuter(std::uint32_t remoteV4, Session* s);  // throws std::bad_alloc
  // Drops s from its sender's list; true when it was there.
  bool DropOuter(Session* s);

  // A route handle for prefix/length sent to s. Throws std::bad_alloc.
  std::int32_t AddRoute(const std::uint8_t prefix[16], int length, Session* s);
  RouteEntry* Route(std::int32_t handle) const;
  void EraseRoute(std::int32_t handle);

 private:
  struct Key {
    std::uint64_t hi, lo;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>((k.hi * 0x9E3779B97F4A7C15ull) ^ k.lo ^ (k.lo >> 29));
    }
  };
  static Key Masked(const std::uint8_t* addr, int length);
  void UsedLengths();

  std::uint8_t pool_[16];
  int poolLength_;
  std::uint8_t routedPool_[16] = {};
  int routedLength_ = -1;  // none
  std::unordered_map<std::int32_t, std::unique_ptr<Session>> sessions_;
  std::unordered_map<std::uint32_t, std::vector<Session*>> byOuter_;
  std::unordered_map<Key, Session*, KeyHash> byPrefix_[129];
  int prefixUse_[129] = {};
  std::vector<int> usedLengths_;
  std::unordered_map<std::int32_t, std::unique_ptr<RouteEntry>> routes_;
  std::int32_t nextIface_ = 2;  // 1 is the loopback's
  std::int32_t nextRoute_ = 1;
};

}  // namespace v6tunnel::engine
