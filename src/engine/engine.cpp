/*
 * Brings the shared tunnel device and its workers up and down, hands out outer sockets, and
 * answers questions about sessions. StartLocked opens the queues, routes the pools into the
 * device, tries the kernel path and then gives each queue a worker with its own epoll set and
 * thread. OuterSocket later adds raw sockets to those same epoll sets, so the workers must exist
 * first. The tables are guarded by mu_: writers take it alone, readers share it. The destructor
 * undoes the start, joining the threads before it closes what they use.
 */
#include "engine/engine.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "engine/workers.h"
#include "platform/netlink.h"
#include "platform/packet_io.h"
#include "platform/tun.h"

namespace v6tunnel::engine {
namespace {

constexpr int kTxQueueLen = 10000;
constexpr int kMaxWorkers = 8;

}  // namespace

Engine::Engine(const std::uint8_t pool[16], int poolLength, int workers, std::uint32_t routeMetric)
    : wantWorkers_(workers), routeMetric_(routeMetric), table_(pool, poolLength) {}

Engine::~Engine() {
  // Order matters here: the stop signal wakes the workers, and all of them are joined before a
  // single descriptor is closed, because the outer sockets sit in every worker's epoll set.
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

void Engine::SetDatapath(Datapath datapath, std::uint32_t sessions) {
  std::lock_guard lock(mu_);
  if (started_) return;
  datapath_ = datapath;
  // Zero sessions becomes one, so the kernel path is not asked for an empty table.
  kernelSessions_ = sessions ? sessions : 1;
}

void Engine::SetRoutedPool(const std::uint8_t prefix[16], int length) {
  std::lock_guard lock(mu_);
  if (!started_) table_.SetRoutedPool(prefix, length);
}

void Engine::UseUdpHub(datapath::UdpHub* hub) {
  std::lock_guard lock(mu_);
  hub_ = hub;
}

std::string Engine::DatapathNote() const {
  std::shared_lock lock(mu_);
  return datapathNote_;
}

bool Engine::KernelPath() const {
  std::shared_lock lock(mu_);
  return kernel_.Running();
}

std::string Engine::DeviceName() const {
  std::shared_lock lock(mu_);
  return deviceName_;
}

int Engine::Start() {
  std::lock_guard lock(mu_);
  return StartLocked();
}

int Engine::StartLocked() {
  // The first attempt decides: later calls return its result, 0 or the same error, and do not try
  // again.
  if (started_) return startError_;
  started_ = true;
  // hardware_concurrency may return 0 when the count is unknown. The result is held to
  // 1..kMaxWorkers, so 0 gives 1 worker and 32 cores give 8.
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
  // Each step runs only if the one before it succeeded, so rc keeps the first error for the check
  // below.
  rc = platform::LinkSetTxQueueLen(ifindex_, kTxQueueLen);
  if (rc == 0) rc = platform::LinkSetUp(ifindex_, true);
  if (rc == 0) rc = platform::Ip6SetForwarding(ifindex_, true);
  if (rc == 0) {
    platform::Route6 route{};
    std::memcpy(route.destination, table_.Pool(), 16);
    route.prefixLength = table_.PoolLength();
    route.ifindex = ifindex_;
    route.metric = routeMetric_;
    rc = platform::Route6Add(route);
    if (rc == 0 && table_.HasRoutedPool()) {
      std::memcpy(route.destination, table_.RoutedPool(), 16);
      route.prefixLength = table_.RoutedLength();
      rc = platform::Route6Add(route);
      if (rc == -EEXIST) rc = -EADDRINUSE;  // told apart from the pool's own route
    }
  }
  if (rc != 0) return fail(rc);
  // Under kAuto a kernel failure is only noted and the start goes on in user space; under kKernel
  // the same failure ends the start.
  if (datapath_ != Datapath::kUser) {
    std::string why;
    rc = kernel_.Start(ifindex_, kernelSessions_, &why);
    if (rc == 0) {
      datapathNote_ = "kernel path";
    } else if (datapath_ == Datapath::kKernel) {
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
    // The event's pointer tells what became ready: null for the stop signal, the Worker for its
    // queue, and a Socket for the outer sockets added in OuterSocket.
    epoll_event stopEvent{EPOLLIN, {.ptr = nullptr}};
    epoll_event tunEvent{EPOLLIN, {.ptr = w.get()}};
    if (w->epoll < 0 || epoll_ctl(w->epoll, EPOLL_CTL_ADD, stop_, &stopEvent) != 0 ||
        epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->tun.fd, &tunEvent) != 0) {
      platform::Close(w->epoll);
      platform::TunClose(&w->tun);
      continue;
    }
    try {
      // The thread keeps a plain pointer. It stays good when w is moved into workers_, since the
      // move hands over ownership and leaves the Worker where it is.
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
  // Closes the queues that were not handed to a worker, as when an allocation ended the loop
  // early.
  for (auto& q : queues) platform::TunClose(&q);
  // Fewer workers than queues is still a working start; only none at all is an error.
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

// Expects *out to be null on entry, since a non-null *out after each search means a socket was
// found. The search goes first by the address asked for, then, once a socket is open, by the
// address it really got.
int Engine::OuterSocket(std::uint32_t localV4, Socket** out) {
  for (auto& known : sockets_)
    if (known->requested == localV4) *out = known.get();
  if (*out) return 0;
  std::uint32_t bound = 0;
  int fd = platform::Raw41OpenShared(localV4, &bound);
  if (fd < 0) return fd;
  // An address that is not this host's binds to any: one such socket serves them all.
  for (auto& known : sockets_)
    if (known->bound == bound) *out = known.get();
  if (*out) {
    platform::Close(fd);
    return 0;
  }
  std::unique_ptr<Socket> made(new (std::nothrow) Socket{fd, localV4, bound});
  if (!made) {
    platform::Close(fd);
    return -ENOMEM;
  }
  // Each worker waits on it; one of them is woken per arrival.
  for (auto& w : workers_) {
    epoll_event e{EPOLLIN | EPOLLEXCLUSIVE, {.ptr = made.get()}};
    if (epoll_ctl(w->epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
      // errno is saved before the undo loop, whose own epoll_ctl calls may overwrite it. That loop
      // also visits workers that never got the socket; their failed removals do no harm.
      int err = -errno;
      for (auto& undo : workers_) epoll_ctl(undo->epoll, EPOLL_CTL_DEL, fd, nullptr);
      platform::Close(fd);
      return err;
    }
  }
  *out = made.get();
  sockets_.push_back(std::move(made));
  return 0;
}

// Refreshes the route to a client's new UDP endpoint for the kernel path. The first, shared lock
// only checks that there is a slot to update; the route is then asked for with no lock held, so
// the workers are not held up by it.
void Engine::Moved(Session& s) {
  datapath::UdpHub::Endpoint to;
  if (!s.LatestEndpoint(&to)) return;
  {
    std::shared_lock lock(mu_);
    if (!kernel_.Running() || s.slot == datapath::EnginePath::kNoSlot) return;
  }
  int ifindex = 0;
  std::uint32_t source = 0;
  // Interface 0 means no route, and Sync then leaves the session to user space.
  if (platform::Route4Get(to.v4, &ifindex, &source) != 0) ifindex = 0;
  std::lock_guard lock(mu_);
  // Address and port packed into one number, so that Sync can compare them at once: address
  // 0x0A000001 with port 0x1234 gives 0x0A0000011234.
  s.udpAt = (std::uint64_t{to.v4} << 16) | to.port;
  s.udpIf = ifindex;
  s.udpSource = source;
  kernel_.Sync(&s);
  // A session over UDP no longer counts for its 6in4 sender, so the sender entry is worked out
  // again and may now fall to the one session left behind that address.
  if (s.sock) kernel_.Sender(table_, s.remoteV4, s.sock->bound);
}

bool Engine::Info(std::int32_t iface, SessionInfo* info) const {
  std::shared_lock lock(mu_);
  const Session* s = table_.Find(iface);
  if (!s || !info) return false;
  datapath::EnginePath::Counts k;
  const bool inKernel = s->slot != datapath::EnginePath::kNoSlot;
  if (inKernel) k = kernel_.Read(s->slot);
  *info = Describe(*s, inKernel ? &k : nullptr);
  return true;
}

std::vector<SessionInfo> Engine::Sessions() const {
  std::vector<std::int32_t> ids;
  {
    // The lock is let go before Info takes it for each session. A session removed in between makes
    // Info return false and is left out.
    std::shared_lock lock(mu_);
    ids = table_.Ids();
  }
  std::vector<SessionInfo> out;
  out.reserve(ids.size());
  for (std::int32_t id : ids) {
    SessionInfo info;
    if (Info(id, &info)) out.push_back(std::move(info));
  }
  return out;
}

EngineStats Engine::Stats() const {
  EngineStats stats;
  // The counters are read before the lock is taken, so they and the fields below need not be from
  // the same instant.
  stats.unknownSender = counters_.unknownSender.load();
  stats.noSession = counters_.noSession.load();
  stats.sendErrors = counters_.sendErrors.load();
  std::shared_lock lock(mu_);
  stats.workers = static_cast<int>(workers_.size());
  stats.kernel = kernel_.Running();
  return stats;
}

}  // namespace v6tunnel::engine
