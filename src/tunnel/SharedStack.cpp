#include "tunnel/SharedStack.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "datapath/offload.h"
#include "datapath/packet.h"
#include "datapath/udp_hub.h"
#include "platform/netlink.h"
#include "platform/packet_io.h"
#include "platform/tun.h"
#include "tunnel/LinuxStack.h"

namespace v6tunnel {
namespace {

constexpr int kMinMtu = 1280;
constexpr int kTxQueueLen = 10000;
constexpr std::uint32_t kRouteMetric = LinuxStack::kRouteMetric;
constexpr std::size_t kBatch = platform::kMaxBatch;
constexpr std::size_t kMaxPacket = 65536;
constexpr int kMaxWorkers = 8;

using datapath::VnetHdr;

// True when addr lies in prefix/length.
bool InPrefix(const std::uint8_t* addr, const std::uint8_t* prefix, int length) {
  int bytes = length / 8, bits = length % 8;
  if (std::memcmp(addr, prefix, static_cast<std::size_t>(bytes)) != 0) return false;
  if (bits == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> bits);
  return ((addr[bytes] ^ prefix[bytes]) & mask) == 0;
}

// True for a packet to a link-scope destination (ff02::/16, fe80::/10). From a source that is
// not the session's, it is the chatter of the client's own tunnel device (router solicitations,
// MLD reports from its link-local address): dropped, but nobody is to blame for it.
bool LinkScopeDestination(const std::uint8_t* ip6) {
  const std::uint8_t* dst = ip6 + 24;
  return (dst[0] == 0xFF && (dst[1] & 0x0F) == 0x02) || (dst[0] == 0xFE && (dst[1] & 0xC0) == 0x80);
}

// addr with the bits past length cleared, as two 64-bit halves.
std::uint64_t Half(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void Masked(const std::uint8_t* addr, int length, std::uint64_t* hi, std::uint64_t* lo) {
  std::uint64_t h = Half(addr), l = Half(addr + 8);
  if (length < 64) {
    h = length == 0 ? 0 : h & (~0ull << (64 - length));
    l = 0;
  } else if (length < 128) {
    l = length == 64 ? 0 : l & (~0ull << (128 - length));
  }
  *hi = h;
  *lo = l;
}

}  // namespace

WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

WriterFirstLock::~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }

struct SharedStack::Socket {
  int fd = -1;
  std::uint32_t requested = 0;  // the local address asked for
  std::uint32_t bound = 0;      // the one bound (0: any)
};

// A session; also a member of the UDP hub, whose thread hands it the packets with its token.
struct SharedStack::Sess final : public datapath::UdpHub::Member {
  explicit Sess(SharedStack& owner) : stack(owner) {}
  void OwnV6(std::uint8_t out[16]) override { std::memcpy(out, own.data(), 16); }
  bool Offloads() override { return true; }
  void Write(const VnetHdr* hdr, const std::uint8_t* pkt, std::size_t len) override {
    stack.FromHub(*this, hdr, pkt, len);
  }
  void Refused() override { dropped.fetch_add(1, std::memory_order_relaxed); }
  void Moved() override { stack.Moved(*this); }
  bool PeerV6(std::uint8_t out[16]) override {
    std::memcpy(out, peer, 16);
    return haveAddress;
  }
  // Over UDP once the client's first datagram with the token came.
  bool OverUdp() const {
    datapath::UdpHub::Endpoint at;
    return hub && LatestEndpoint(&at);
  }

  SharedStack& stack;
  datapath::UdpHub* hub = nullptr;  // joined to it
  std::uint8_t token[datapath::kTokenLen] = {};
  std::array<std::uint8_t, 16> own{};  // local, for the hub's thread
  std::int32_t id = 0;
  std::string name;
  std::int64_t since = 0;
  bool up = false;
  int mtu = kDeviceMtu;
  Socket* sock = nullptr;  // none until SetV4Tunnel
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

struct SharedStack::RouteEntry {
  std::uint8_t prefix[16];
  int length;
  Sess* sess;
};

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

struct SharedStack::Worker {
  Worker(const platform::TunDevice& queue, datapath::TooBigLimit& limit)
      : tun(queue),
        merge(
            [](void* ctx, const VnetHdr& hdr, const std::uint8_t* pkt, std::size_t len) {
              auto* w = static_cast<Worker*>(ctx);
              platform::WritePacket(w->tun.fd, &hdr, w->tun.vnetHdr ? sizeof(VnetHdr) : 0, pkt,
                                    len);
            },
            this) {
    for (Slots* slots : {&out, &replies}) {
      slots->tun = &tun;
      slots->limit = &limit;
      slots->reply = reply;
    }
  }
  platform::TunDevice tun;
  int epoll = -1;
  std::thread thread;
  Slots out, in, replies;
  std::uint8_t read[sizeof(VnetHdr) + kMaxPacket];
  std::uint8_t reply[datapath::kIp6MinMtu];
  datapath::Coalescer merge;
};

SharedStack::SharedStack(const std::uint8_t pool[16], int poolLength, int workers)
    : poolLength_(poolLength < 0     ? 0
                  : poolLength > 128 ? 128
                                     : poolLength),
      wantWorkers_(workers) {
  std::memcpy(pool_, pool, 16);
}

void SharedStack::SetRoutedPool(const std::uint8_t prefix[16], int length) {
  std::lock_guard lock(mu_);
  if (started_ || length < 0 || length > 128) return;
  std::memcpy(routedPool_, prefix, 16);
  routedLength_ = length;
}

SharedStack::~SharedStack() {
  kernel_.Stop();
  if (stop_ >= 0) platform::StopSignal(stop_);
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  for (auto& w : workers_) {
    platform::Close(w->epoll);
    platform::TunClose(&w->tun);  // the last queue takes the device and its route
  }
  for (auto& s : sockets_) platform::Close(s->fd);
  platform::Close(stop_);
}

std::vector<WinsockExt::Problem> SharedStack::Readiness() {
  LinuxStack probe;
  return probe.Readiness();
}

std::string SharedStack::ResultText(std::int32_t result) {
  return result < 0 ? std::string(std::strerror(-result)) : std::string();
}

std::string SharedStack::DeviceName() const {
  std::shared_lock lock(mu_);
  return deviceName_;
}

int SharedStack::Start() {
  std::lock_guard lock(mu_);
  return StartLocked();
}

int SharedStack::StartLocked() {
  if (started_) return startError_;
  started_ = true;
  int n = wantWorkers_ > 0 ? wantWorkers_ : static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;
  if (n > kMaxWorkers) n = kMaxWorkers;
  std::vector<platform::TunDevice> queues(static_cast<std::size_t>(n));
  int rc = platform::TunOpenQueues("v6s%d", true, n, queues.data());
  if (rc != 0) return startError_ = rc;
  ifindex_ = queues[0].ifindex;
  deviceName_ = queues[0].name;
  auto fail = [&](int err) {
    for (auto& q : queues) platform::TunClose(&q);
    ifindex_ = 0;
    deviceName_.clear();
    return startError_ = err;
  };
  rc = platform::LinkSetTxQueueLen(ifindex_, kTxQueueLen);
  if (rc == 0) rc = platform::LinkSetUp(ifindex_, true);
  if (rc == 0) rc = platform::Ip6SetForwarding(ifindex_, true);
  if (rc == 0) {
    platform::Route6 route{};
    std::memcpy(route.destination, pool_, 16);
    route.prefixLength = poolLength_;
    route.ifindex = ifindex_;
    route.metric = kRouteMetric;
    rc = platform::Route6Add(route);
    if (rc == 0 && routedLength_ >= 0) {
      std::memcpy(route.destination, routedPool_, 16);
      route.prefixLength = routedLength_;
      rc = platform::Route6Add(route);
      if (rc == -EEXIST) rc = -EADDRINUSE;  // told apart from the pool's own route
    }
  }
  if (rc != 0) return fail(rc);
  if (datapath_ != LinuxStack::Datapath::kUser) {
    std::string why;
    rc = kernel_.Start(ifindex_, kernelSessions_, &why);
    if (rc == 0) {
      datapathNote_ = "kernel path";
      try {
        freeSlots_.reserve(kernelSessions_);
      } catch (const std::bad_alloc&) {
        kernel_.Stop();
        rc = -ENOMEM;
        why = "no memory for the kernel's session table";
      }
    }
    if (rc == 0) {
    } else if (datapath_ == LinuxStack::Datapath::kKernel) {
      datapathNote_ = "no kernel path: " + why;
      return fail(rc);
    } else {
      datapathNote_ = "user-space path: " + why;
    }
  } else {
    datapathNote_ = "user-space path (datapath=user)";
  }
  stop_ = platform::StopSignalOpen();
  if (stop_ < 0) return fail(stop_);
  for (auto& q : queues) {
    std::unique_ptr<Worker> w(new (std::nothrow) Worker(q, tooBigLimit_));
    if (!w) break;
    q.fd = -1;  // the worker's from here on
    w->epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event stopEvent{EPOLLIN, {.ptr = nullptr}};
    epoll_event tunEvent{EPOLLIN, {.ptr = w.get()}};
    if (w->epoll < 0 || epoll_ctl(w->epoll, EPOLL_CTL_ADD, stop_, &stopEvent) != 0 ||
        epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->tun.fd, &tunEvent) != 0) {
      platform::Close(w->epoll);
      platform::TunClose(&w->tun);
      continue;
    }
    try {
      Worker* raw = w.get();
      w->thread = std::thread([this, raw] { Run(*raw); });
    } catch (const std::system_error&) {
      // A queue nobody reads would swallow its share of the packets: it goes.
      platform::Close(w->epoll);
      platform::TunClose(&w->tun);
      continue;
    }
    workers_.push_back(std::move(w));
  }
  for (auto& q : queues) platform::TunClose(&q);
  if (workers_.empty()) {
    kernel_.Stop();
    platform::Close(stop_);
    stop_ = -1;
    ifindex_ = 0;
    deviceName_.clear();
    return startError_ = -EAGAIN;
  }
  return 0;
}

SharedStack::Sess* SharedStack::Find(std::int32_t iface) const {
  auto it = sessions_.find(iface);
  return it == sessions_.end() ? nullptr : it->second.get();
}

bool SharedStack::InPool(const std::uint8_t addr[16], int length) const {
  return length >= poolLength_ && length <= 128 && InPrefix(addr, pool_, poolLength_);
}

bool SharedStack::InRoutedPool(const std::uint8_t addr[16], int length) const {
  return routedLength_ >= 0 && length >= routedLength_ && length <= 128 &&
         InPrefix(addr, routedPool_, routedLength_);
}

void SharedStack::AddPrefix(const std::uint8_t prefix[16], int length, Sess* s) {
  Key k{};
  Masked(prefix, length, &k.hi, &k.lo);
  byPrefix_[length][k] = s;
  if (kernel_.Running()) kernel_.SetPrefix(prefix, length, s->slot);
  if (++prefixUse_[length] == 1) KernelLengths();
}

void SharedStack::UsedLengths() {
  usedLengths_.clear();
  for (int length = 128; length >= 0; --length)
    if (prefixUse_[length]) usedLengths_.push_back(length);
}

void SharedStack::DropPrefix(const std::uint8_t prefix[16], int length, Sess* s) {
  Key k{};
  Masked(prefix, length, &k.hi, &k.lo);
  auto it = byPrefix_[length].find(k);
  if (it == byPrefix_[length].end() || it->second != s) return;
  byPrefix_[length].erase(it);
  if (kernel_.Running()) kernel_.DropPrefix(prefix, length);
  if (--prefixUse_[length] == 0) KernelLengths();
}

SharedStack::Sess* SharedStack::ByDestination(const std::uint8_t addr[16]) const {
  for (int length : usedLengths_) {
    Key k{};
    Masked(addr, length, &k.hi, &k.lo);
    auto it = byPrefix_[length].find(k);
    if (it != byPrefix_[length].end()) return it->second;
  }
  return nullptr;
}

void SharedStack::DropOuter(Sess* s) {
  if (!s->sock) return;
  auto it = byOuter_.find(s->remoteV4);
  if (it == byOuter_.end()) return;
  auto& list = it->second;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] != s) continue;
    list[i] = list.back();
    list.pop_back();
    break;
  }
  if (list.empty()) byOuter_.erase(it);
  KernelSender(s->remoteV4, s->sock->bound);
}

void SharedStack::SetDatapath(LinuxStack::Datapath datapath, std::uint32_t sessions) {
  std::lock_guard lock(mu_);
  if (started_) return;
  datapath_ = datapath;
  kernelSessions_ = sessions ? sessions : 1;
}

std::string SharedStack::DatapathNote() const {
  std::shared_lock lock(mu_);
  return datapathNote_;
}

bool SharedStack::KernelPath() const {
  std::shared_lock lock(mu_);
  return kernel_.Running();
}

void SharedStack::KernelLengths() {
  UsedLengths();
  if (kernel_.Running()) kernel_.SetLengths(usedLengths_);
}

// One 6in4 session behind a sender (and socket) is the kernel's; several are told apart in
// user space by their inner source; sessions over UDP are no sender's.
void SharedStack::KernelSender(std::uint32_t remoteV4, std::uint32_t bound) {
  if (!kernel_.Running()) return;
  Sess* only = nullptr;
  int n = 0;
  if (auto it = byOuter_.find(remoteV4); it != byOuter_.end())
    for (Sess* s : it->second)
      if (s->sock && s->sock->bound == bound && !s->OverUdp()) {
        only = s;
        ++n;
      }
  if (n == 0)
    kernel_.DropSender(remoteV4, bound);
  else
    kernel_.SetSender(remoteV4, bound, n == 1 ? only->slot : datapath::EnginePath::kNoSlot);
}

void SharedStack::KernelSync(Sess* s) {
  if (!kernel_.Running() || s->slot == datapath::EnginePath::kNoSlot) return;
  datapath::EnginePath::Session k;
  k.mtu = static_cast<std::uint32_t>(s->mtu);
  std::memcpy(k.ownV6, s->local, 16);
  datapath::UdpHub::Endpoint to;
  std::string why;
  if (s->hub && s->LatestEndpoint(&to)) {
    // Over UDP once the endpoint is known and routed; till then user space carries it.
    k.udp = true;
    k.remoteV4 = to.v4;
    k.remotePort = to.port;
    k.localPort = s->hub->Port();
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (getsockname(s->hub->Socket(), reinterpret_cast<sockaddr*>(&bound), &size) == 0)
      k.localV4 = bound.sin_addr.s_addr;
    if (k.localV4 == 0) k.localV4 = s->udpSource;
    k.outerIfindex = s->udpIf;
    std::memcpy(k.token, s->token, sizeof k.token);
    k.active = s->up && s->haveAddress && s->udpIf > 0 && k.localV4 != 0 &&
               s->udpAt == ((std::uint64_t{to.v4} << 16) | to.port) &&
               kernel_.Watch(s->udpIf, &why) == 0;
  } else {
    k.remoteV4 = s->remoteV4;
    k.localV4 = s->sock && s->sock->bound ? s->sock->bound : s->routeSource;
    k.outerIfindex = s->outerIf;
    k.active = s->up && s->haveAddress && s->sock && s->outerIf > 0 && k.localV4 != 0 &&
               kernel_.Watch(s->outerIf, &why) == 0;
  }
  kernel_.SetSession(s->slot, k);
}

// From the hub's thread, which holds its table (the hub is never called with this lock held).
void SharedStack::Moved(Sess& s) {
  datapath::UdpHub::Endpoint to;
  if (!s.LatestEndpoint(&to)) return;
  {
    std::shared_lock lock(mu_);
    if (!kernel_.Running() || s.slot == datapath::EnginePath::kNoSlot) return;
  }
  int ifindex = 0;
  std::uint32_t source = 0;
  if (platform::Route4Get(to.v4, &ifindex, &source) != 0) ifindex = 0;
  std::lock_guard lock(mu_);
  s.udpAt = (std::uint64_t{to.v4} << 16) | to.port;
  s.udpIf = ifindex;
  s.udpSource = source;
  KernelSync(&s);
  if (s.sock) KernelSender(s.remoteV4, s.sock->bound);
}

std::int32_t SharedStack::AddInterface(const std::uint8_t* countedName, std::int32_t,
                                       std::int32_t) {
  if (!countedName) return -EINVAL;
  std::lock_guard lock(mu_);
  if (int rc = StartLocked(); rc != 0) return rc;
  std::unique_ptr<Sess> s(new (std::nothrow) Sess(*this));
  if (!s) return -ENOMEM;
  try {
    s->name.assign(reinterpret_cast<const char*>(countedName + 1), countedName[0]);
    // Numbers are not reused while a session holds them.
    while (nextIface_ <= kLoopbackInterface || sessions_.count(nextIface_))
      nextIface_ = nextIface_ <= kLoopbackInterface ? kLoopbackInterface + 1 : nextIface_ + 1;
    s->id = nextIface_++;
    s->since = static_cast<std::int64_t>(std::time(nullptr));
    std::int32_t id = s->id;
    Sess* made = s.get();
    sessions_.emplace(id, std::move(s));
    // A slot in the kernel's tables while there is one; beyond, user space carries it.
    if (kernel_.Running()) {
      if (!freeSlots_.empty()) {
        made->slot = freeSlots_.back();
        freeSlots_.pop_back();
      } else if (nextSlot_ < kernel_.Slots()) {
        made->slot = nextSlot_++;
      }
      if (made->slot != datapath::EnginePath::kNoSlot) kernel_.ClearSession(made->slot);
    }
    return id;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

std::int32_t SharedStack::GetInterfaceSettings(std::int32_t iface, std::int32_t*, std::int32_t*,
                                               std::int32_t*, std::int32_t* mtu) {
  std::shared_lock lock(mu_);
  if (!Find(iface)) return -ENODEV;
  // Room for the UDP header and the token when the session may go over UDP.
  if (mtu) *mtu = kDeviceMtu - (hub_ ? static_cast<int>(datapath::kUdpOverhead - 20) : 0);
  return 0;
}

std::int32_t SharedStack::SetInterfaceSettings(std::int32_t iface, std::int32_t, std::int32_t,
                                               std::int32_t, std::int32_t mtu) {
  std::lock_guard lock(mu_);
  Sess* s = Find(iface);
  if (!s) return -ENODEV;
  if (mtu < kMinMtu || mtu > kDeviceMtu) return -EINVAL;
  s->mtu = mtu;
  KernelSync(s);
  return 0;
}

std::int32_t SharedStack::SetInterfaceForwarding(std::int32_t iface, std::int32_t) {
  std::shared_lock lock(mu_);
  return iface == kLoopbackInterface || Find(iface) ? 0 : -ENODEV;
}

std::int32_t SharedStack::SetV4Tunnel(std::int32_t iface, std::uint32_t localV4,
                                      std::uint32_t remoteV4) {
  // The way to the far end, for the kernel path (asked before the tables are locked).
  int outerIf = 0;
  std::uint32_t routeSource = 0;
  if (KernelPath() && remoteV4 != 0 && platform::Route4Get(remoteV4, &outerIf, &routeSource) != 0)
    outerIf = 0;
  std::lock_guard lock(mu_);
  Sess* s = Find(iface);
  if (!s) return -ENODEV;
  if (remoteV4 == 0) return -EINVAL;
  Socket* sock = nullptr;
  for (auto& known : sockets_)
    if (known->requested == localV4) sock = known.get();
  if (!sock) {
    std::uint32_t bound = 0;
    int fd = platform::Raw41OpenShared(localV4, &bound);
    if (fd < 0) return fd;
    // An address that is not this host's binds to any: one such socket serves them all.
    for (auto& known : sockets_)
      if (known->bound == bound) sock = known.get();
    if (sock) {
      platform::Close(fd);
    } else {
      std::unique_ptr<Socket> made(new (std::nothrow) Socket{fd, localV4, bound});
      if (!made) {
        platform::Close(fd);
        return -ENOMEM;
      }
      // Each worker waits on it; one of them is woken per arrival.
      for (auto& w : workers_) {
        epoll_event e{EPOLLIN | EPOLLEXCLUSIVE, {.ptr = made.get()}};
        if (epoll_ctl(w->epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
          int err = -errno;
          for (auto& undo : workers_) epoll_ctl(undo->epoll, EPOLL_CTL_DEL, fd, nullptr);
          platform::Close(fd);
          return err;
        }
      }
      sock = made.get();
      sockets_.push_back(std::move(made));
    }
  }
  DropOuter(s);
  s->sock = nullptr;
  try {
    byOuter_[remoteV4].push_back(s);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  s->sock = sock;
  s->localV4 = localV4;
  s->remoteV4 = remoteV4;
  s->outerIf = outerIf;
  s->routeSource = routeSource;
  KernelSender(remoteV4, sock->bound);
  KernelSync(s);
  return 0;
}

std::int32_t SharedStack::SetInterfaceIp6(std::int32_t iface, const std::uint8_t* localV6,
                                          std::int32_t prefixLength, const std::uint8_t* remoteV6,
                                          std::int32_t) {
  std::lock_guard lock(mu_);
  Sess* s = Find(iface);
  if (!s) return -ENODEV;
  if (!localV6 || !InPool(localV6, prefixLength)) return -EINVAL;
  if (Sess* other = ByDestination(localV6); other && other != s) return -EEXIST;
  if (s->haveAddress) DropPrefix(s->local, s->prefixLength, s);
  try {
    AddPrefix(localV6, prefixLength, s);
  } catch (const std::bad_alloc&) {
    s->haveAddress = false;
    return -ENOMEM;
  }
  s->haveAddress = true;
  std::memcpy(s->local, localV6, 16);
  std::memcpy(s->own.data(), localV6, 16);
  if (remoteV6)
    std::memcpy(s->peer, remoteV6, 16);
  else
    std::memset(s->peer, 0, 16);
  s->prefixLength = prefixLength;
  KernelSync(s);
  return 0;
}

std::int32_t SharedStack::IPv6AddRoute(const std::uint8_t* destination, const std::uint8_t*,
                                       std::int32_t prefixLength, std::int32_t iface) {
  std::lock_guard lock(mu_);
  Sess* s = Find(iface);
  if (!s || !destination) return 0;
  if (!InPool(destination, prefixLength) && !InRoutedPool(destination, prefixLength)) return 0;
  Key k{};
  Masked(destination, prefixLength, &k.hi, &k.lo);
  if (byPrefix_[prefixLength].count(k)) return 0;
  try {
    std::unique_ptr<RouteEntry> r(new RouteEntry{{}, prefixLength, s});
    std::memcpy(r->prefix, destination, 16);
    while (nextRoute_ <= 0 || routes_.count(nextRoute_))
      nextRoute_ = nextRoute_ <= 0 ? 1 : nextRoute_ + 1;
    std::int32_t handle = nextRoute_++;
    s->routes.push_back(handle);
    routes_.emplace(handle, std::move(r));
    AddPrefix(destination, prefixLength, s);
    return handle;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

std::int32_t SharedStack::IPv6DelRoute(std::int32_t routeHandle) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(routeHandle);
  if (it == routes_.end()) return 0;
  RouteEntry& r = *it->second;
  DropPrefix(r.prefix, r.length, r.sess);
  auto& list = r.sess->routes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] != routeHandle) continue;
    list[i] = list.back();
    list.pop_back();
    break;
  }
  routes_.erase(it);
  return 1;
}

std::int32_t SharedStack::SetInterfaceState(std::int32_t iface, std::int32_t up) {
  std::lock_guard lock(mu_);
  Sess* s = Find(iface);
  if (!s) return -ENODEV;
  s->up = up != 0;
  KernelSync(s);
  return 0;
}

void SharedStack::UseUdpHub(datapath::UdpHub* hub) {
  std::lock_guard lock(mu_);
  hub_ = hub;
}

// The hub's calls into a session take this stack's lock: it is never called with that held.
std::int32_t SharedStack::JoinUdpHub(std::int32_t iface, const std::uint8_t token[8]) {
  Sess* s;
  {
    std::shared_lock lock(mu_);
    s = Find(iface);
    if (!s) return -ENODEV;
    if (!hub_) return -ENOTCONN;
    if (s->hub) return -EINVAL;
  }
  std::memcpy(s->token, token, datapath::kTokenLen);
  int rc = hub_->Join(token, s);
  if (rc != 0) return rc;
  std::lock_guard lock(mu_);
  s->hub = hub_;
  if (kernel_.Running() && s->slot != datapath::EnginePath::kNoSlot) {
    if (!hubInKernel_) {
      hubInKernel_ = true;
      sockaddr_in bound{};
      socklen_t size = sizeof bound;
      if (getsockname(hub_->Socket(), reinterpret_cast<sockaddr*>(&bound), &size) == 0)
        kernel_.SetHub(bound.sin_addr.s_addr, hub_->Port());
    }
    kernel_.SetToken(token, s->slot);
    KernelSync(s);
  }
  return 0;
}

std::int32_t SharedStack::RemoveInterface(std::int32_t iface) {
  datapath::UdpHub* hub = nullptr;
  Sess* member = nullptr;
  {
    std::lock_guard lock(mu_);
    if (Sess* s = Find(iface); s && s->hub) {
      hub = s->hub;
      member = s;
      s->hub = nullptr;  // its packets leave over 6in4 until it is gone
      KernelSync(s);
    }
  }
  if (hub) hub->Leave(member);
  std::unique_ptr<Sess> gone;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(iface);
  if (it == sessions_.end()) return -ENODEV;
  Sess* s = it->second.get();
  for (std::int32_t handle : s->routes) {
    auto r = routes_.find(handle);
    if (r == routes_.end()) continue;
    DropPrefix(r->second->prefix, r->second->length, s);
    routes_.erase(r);
  }
  if (s->slot != datapath::EnginePath::kNoSlot) {
    kernel_.ClearSession(s->slot);
    if (member) kernel_.DropToken(s->token);
    freeSlots_.push_back(s->slot);  // room made at Start
  }
  if (s->haveAddress) DropPrefix(s->local, s->prefixLength, s);
  DropOuter(s);
  gone = std::move(it->second);
  sessions_.erase(it);
  return 0;
}

namespace {

SharedStack::SessionInfo Info(std::int32_t id, const std::string& name, std::int64_t since) {
  SharedStack::SessionInfo info;
  info.iface = id;
  info.name = name;
  info.since = since;
  return info;
}

}  // namespace

bool SharedStack::Session(std::int32_t iface, SessionInfo* info) const {
  std::shared_lock lock(mu_);
  const Sess* s = Find(iface);
  if (!s || !info) return false;
  *info = Info(s->id, s->name, s->since);
  info->localV4 = s->localV4;
  info->remoteV4 = s->remoteV4;
  std::memcpy(info->localV6, s->local, 16);
  std::memcpy(info->peerV6, s->peer, 16);
  info->up = s->up;
  datapath::UdpHub::Endpoint at;
  if (s->hub && s->LatestEndpoint(&at)) {
    info->udp = true;
    info->udpV4 = at.v4;
    info->udpPort = at.port;
  }
  info->packetsOut = s->packetsOut.load(std::memory_order_relaxed);
  info->bytesOut = s->bytesOut.load(std::memory_order_relaxed);
  info->packetsIn = s->packetsIn.load(std::memory_order_relaxed);
  info->bytesIn = s->bytesIn.load(std::memory_order_relaxed);
  info->dropped = s->dropped.load(std::memory_order_relaxed);
  if (s->slot != datapath::EnginePath::kNoSlot) {
    datapath::EnginePath::Counts k = kernel_.Read(s->slot);
    info->packetsOut += k.outPackets;
    info->bytesOut += k.outBytes;
    info->packetsIn += k.inPackets;
    info->bytesIn += k.inBytes;
    info->dropped += k.dropped;
    info->kernelOut = k.outPackets;
    info->kernelIn = k.inPackets;
  }
  return true;
}

std::vector<SharedStack::SessionInfo> SharedStack::Sessions() const {
  std::vector<std::int32_t> ids;
  {
    std::shared_lock lock(mu_);
    ids.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) ids.push_back(id);
  }
  std::vector<SessionInfo> out;
  out.reserve(ids.size());
  for (std::int32_t id : ids) {
    SessionInfo info;
    if (Session(id, &info)) out.push_back(std::move(info));
  }
  return out;
}

SharedStack::EngineStats SharedStack::Stats() const {
  EngineStats stats;
  stats.unknownSender = unknownSender_.load();
  stats.noSession = noSession_.load();
  stats.sendErrors = sendErrors_.load();
  std::shared_lock lock(mu_);
  stats.workers = static_cast<int>(workers_.size());
  stats.kernel = kernel_.Running();
  return stats;
}

// ---- data workers ----

namespace {

// Split segments go straight into the slots, one datagram each.
class SlotSink final : public datapath::PacketSink {
 public:
  explicit SlotSink(Slots& out) : out_(out) {}
  std::uint8_t* Slot(std::size_t) override { return out_.Slot(out_.count); }
  void Done(std::size_t len) override {
    platform::Datagram& d = out_.d[out_.count++];
    d.len = len;
    d.segment = 0;
  }

 private:
  Slots& out_;
};

// Datagram i of out, refused as too big for its path: its sender learns the inner MTU from a
// Packet Too Big through the device, or, where the path cannot carry the IPv6 minimum, it leaves
// again without DF. False: dropped.
bool Oversize(Slots& out, std::size_t i) {
  const platform::Datagram& d = out.d[i];
  const int pathMtu = platform::UdpPathMtu(d.toV4, out.udp ? d.toPort : 0);
  std::size_t n = 0;
  switch (
      datapath::RefitTooBig(out.fd, d, out.udp, pathMtu, out.from[i], *out.limit, out.reply, &n)) {
    case datapath::Refit::kSent:
      return true;
    case datapath::Refit::kAnswer: {
      static const VnetHdr kPlain;
      return platform::WritePacket(out.tun->fd, &kPlain, out.tun->vnetHdr ? sizeof(VnetHdr) : 0,
                                   out.reply, n) == 0;
    }
    case datapath::Refit::kDrop:
      break;
  }
  return false;
}

// Sends every queued datagram, waiting briefly while the socket is full; empties out.
void SendAll(Slots& out, int stop, std::atomic<std::uint64_t>& errors) {
  std::size_t i = 0;
  while (i < out.count) {
    int n = platform::SendBatch(out.fd, out.d + i, out.count - i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -EAGAIN || n == -ENOBUFS) {
      if (platform::WaitReady(out.fd, true, stop, 20'000'000) <= 0) break;
      continue;
    }
    // Too big for the path (a segmented UDP send says EINVAL).
    if (n == -EMSGSIZE || (n == -EINVAL && out.d[i].segment)) {
      if (!Oversize(out, i)) ++errors;
      ++i;
      continue;
    }
    // Refused by the network otherwise (unreachable): that datagram goes.
    ++errors;
    ++i;
  }
  if (i < out.count) errors += out.count - i;
  out.count = 0;
}

// The length of one segment a packet becomes on the wire.
std::size_t WireSize(const std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr) {
  if (hdr.gsoType == datapath::kGsoNone || hdr.gsoSize == 0) return len;
  std::size_t headers = datapath::kIp6Header;
  if (len >= datapath::kIp6Header + 20) headers += (pkt[datapath::kIp6Header + 12] >> 4) * 4u;
  std::size_t seg = headers + hdr.gsoSize;
  return seg < len ? seg : len;
}

}  // namespace

void SharedStack::Run(Worker& w) {
  epoll_event events[16];
  for (;;) {
    int n = epoll_wait(w.epoll, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (!tag) return;  // the stop
      if (tag == &w)
        FromDevice(w);
      else
        FromSocket(w, *static_cast<Socket*>(tag));
    }
  }
}

void SharedStack::FromDevice(Worker& w) {
  const std::size_t hdrLen = w.tun.vnetHdr ? sizeof(VnetHdr) : 0;
  bool more = true;
  while (more) {
    std::shared_lock lock(mu_);
    for (std::size_t round = 0; round < kBatch; ++round) {
      long got = platform::ReadPacket(w.tun.fd, w.read, sizeof w.read);
      if (got < 0) {
        more = false;
        break;
      }
      if (static_cast<std::size_t>(got) < hdrLen + datapath::kIp6Header) continue;
      VnetHdr hdr;
      if (hdrLen) std::memcpy(&hdr, w.read, sizeof hdr);
      std::uint8_t* pkt = w.read + hdrLen;
      std::size_t len = static_cast<std::size_t>(got) - hdrLen;
      Sess* s = (pkt[0] >> 4) == 6 ? ByDestination(pkt + 24) : nullptr;
      if (!s || !s->up || !s->sock) {
        ++noSession_;
        continue;
      }
      if (std::memcmp(pkt + 24, s->local, 16) == 0) {
        // The session's own address: only pings are answered.
        static const VnetHdr kPlain;
        if (hdr.gsoType == datapath::kGsoNone && datapath::TurnIntoEchoReply(pkt, len))
          platform::WritePacket(w.tun.fd, &kPlain, hdrLen, pkt, len);
        continue;
      }
      if (WireSize(pkt, len, hdr) > static_cast<std::size_t>(s->mtu)) {
        static const VnetHdr kPlain;
        std::size_t n = datapath::BuildPacketTooBig(pkt, len, static_cast<std::uint32_t>(s->mtu),
                                                    s->local, w.reply);
        if (n > 0 && tooBigLimit_.Allow(pkt))
          platform::WritePacket(w.tun.fd, &kPlain, hdrLen, w.reply, n);
        continue;
      }
      std::size_t count = datapath::SegmentCount(pkt, len, hdr);
      if (count == 0 || count > kBatch) {
        ++sendErrors_;
        continue;
      }
      datapath::UdpHub::Endpoint to;
      if (s->hub && s->LatestEndpoint(&to)) {
        // Over UDP once the client has sent a datagram with its token.
        const bool whole = hdr.gsoType == datapath::kGsoNone;
        if (whole && len + datapath::kTokenLen > datapath::FramePacker::kRoom) {
          ++sendErrors_;
          continue;
        }
        const int sock = s->hub->Socket();
        if (w.out.count && (w.out.fd != sock || count > w.out.Free()))
          SendAll(w.out, stop_, sendErrors_);
        w.out.fd = sock;
        w.out.udp = true;
        std::size_t first = w.out.count;
        datapath::FramePacker packer(s->token, w.out.d, &w.out.count);
        datapath::SplitForSend(pkt, len, hdr, packer);
        for (std::size_t i = first; i < w.out.count; ++i) {
          w.out.d[i].toV4 = to.v4;
          w.out.d[i].toPort = to.port;
          std::memcpy(w.out.from[i], s->local, 16);
        }
        s->packetsOut.fetch_add(count, std::memory_order_relaxed);
        s->bytesOut.fetch_add(len, std::memory_order_relaxed);
        continue;
      }
      if (w.out.count && (w.out.fd != s->sock->fd || count > w.out.Free()))
        SendAll(w.out, stop_, sendErrors_);
      w.out.fd = s->sock->fd;
      w.out.udp = false;
      std::size_t first = w.out.count;
      SlotSink sink(w.out);
      datapath::SplitForSend(pkt, len, hdr, sink);
      std::uint64_t bytes = 0;
      for (std::size_t i = first; i < w.out.count; ++i) {
        w.out.d[i].toV4 = s->remoteV4;
        w.out.d[i].toPort = 0;
        std::memcpy(w.out.from[i], s->local, 16);
        bytes += w.out.d[i].len;
      }
      s->packetsOut.fetch_add(w.out.count - first, std::memory_order_relaxed);
      s->bytesOut.fetch_add(bytes, std::memory_order_relaxed);
    }
    // Sockets live as long as the stack: sending needs no lock.
    lock.unlock();
    if (w.out.count) SendAll(w.out, stop_, sendErrors_);
  }
}

void SharedStack::FromSocket(Worker& w, Socket& sock) {
  std::size_t capacity[kBatch];
  for (std::size_t& c : capacity) c = kMaxPacket;
  for (;;) {
    int n = platform::ReceiveBatch(sock.fd, w.in.d, capacity, kBatch);
    if (n <= 0) break;
    {
      std::shared_lock lock(mu_);
      for (int i = 0; i < n; ++i) {
        platform::Datagram& d = w.in.d[i];
        auto it = d.truncated ? byOuter_.end() : byOuter_.find(d.fromV4);
        if (it == byOuter_.end()) {
          ++unknownSender_;
          continue;
        }
        // Several sessions may share a far address (users behind one NAT): the inner source
        // tells them apart.
        Sess* chosen = nullptr;
        Sess* blamed = nullptr;
        bool linkScope = false;
        std::size_t off = 0, len = 0;
        for (Sess* s : it->second) {
          if (s->sock != &sock) continue;
          if (!blamed) blamed = s;
          // A session over UDP takes no 6in4, from its own address or another's.
          if (!s->up || !s->haveAddress || s->OverUdp()) continue;
          datapath::Decap got =
              datapath::Decapsulate(d.data, d.len, d.fromV4, s->local, &off, &len);
          if (got != datapath::Decap::kOk) {
            linkScope = linkScope || got == datapath::Decap::kLinkChatter;
            continue;
          }
          // The inner source must be the session's: its prefix or one routed to it.
          if (ByDestination(d.data + off + 8) != s) {
            linkScope = linkScope || LinkScopeDestination(d.data + off);
            continue;
          }
          chosen = s;
          break;
        }
        if (!chosen) {
          if (linkScope) continue;
          if (blamed)
            blamed->dropped.fetch_add(1, std::memory_order_relaxed);
          else
            ++unknownSender_;
          continue;
        }
        std::uint8_t* inner = d.data + off;
        chosen->packetsIn.fetch_add(1, std::memory_order_relaxed);
        chosen->bytesIn.fetch_add(len, std::memory_order_relaxed);
        if (std::memcmp(inner + 24, chosen->local, 16) == 0) {
          // A ping to the session's own address goes straight back through the tunnel.
          if (!datapath::TurnIntoEchoReply(inner, len)) continue;
          if (w.replies.count && (w.replies.fd != sock.fd || w.replies.Free() == 0))
            SendAll(w.replies, stop_, sendErrors_);
          w.replies.fd = sock.fd;
          std::memcpy(w.replies.from[w.replies.count], chosen->local, 16);
          platform::Datagram& r = w.replies.d[w.replies.count++];
          std::memcpy(r.data, inner, len);
          r.len = len;
          r.segment = 0;
          r.toV4 = chosen->remoteV4;
          r.toPort = 0;
          chosen->packetsOut.fetch_add(1, std::memory_order_relaxed);
          chosen->bytesOut.fetch_add(len, std::memory_order_relaxed);
          continue;
        }
        w.merge.Add(inner, len);
      }
    }
    w.merge.Flush();
    if (w.replies.count) SendAll(w.replies, stop_, sendErrors_);
    if (static_cast<std::size_t>(n) < kBatch) break;
  }
}

void SharedStack::FromHub(Sess& s, const void* hdr, const std::uint8_t* pkt, std::size_t len) {
  std::shared_lock lock(mu_);
  // The inner source must be the session's, as on 6in4.
  if (len < datapath::kIp6Header || ByDestination(pkt + 8) != &s || workers_.empty()) {
    if (len >= datapath::kIp6Header && LinkScopeDestination(pkt)) return;
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  s.packetsIn.fetch_add(1, std::memory_order_relaxed);
  s.bytesIn.fetch_add(len, std::memory_order_relaxed);
  static const VnetHdr kPlain;
  const platform::TunDevice& tun = workers_.front()->tun;
  if (std::memcmp(pkt + 24, s.local, 16) == 0) {
    // A ping to the session's own address goes straight back over UDP.
    datapath::UdpHub::Endpoint to;
    std::uint8_t frame[datapath::kTokenLen + 2048];
    if (len > 2048 || !s.hub || !s.LatestEndpoint(&to)) return;
    std::memcpy(frame, s.token, datapath::kTokenLen);
    std::memcpy(frame + datapath::kTokenLen, pkt, len);
    if (!datapath::TurnIntoEchoReply(frame + datapath::kTokenLen, len)) return;
    platform::Datagram d;
    d.data = frame;
    d.len = datapath::kTokenLen + len;
    d.toV4 = to.v4;
    d.toPort = to.port;
    if (platform::SendBatch(s.hub->Socket(), &d, 1) == 1) {
      s.packetsOut.fetch_add(1, std::memory_order_relaxed);
      s.bytesOut.fetch_add(len, std::memory_order_relaxed);
    } else {
      ++sendErrors_;
    }
    return;
  }
  platform::WritePacket(tun.fd, hdr ? hdr : &kPlain, tun.vnetHdr ? sizeof(VnetHdr) : 0, pkt, len);
}

}  // namespace v6tunnel
