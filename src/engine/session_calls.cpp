// What the stack's calls do to a session: the table changed under the writer's lock, the
// kernel's tables kept in step.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <shared_mutex>

#include "datapath/udp_frame.h"
#include "engine/engine.h"
#include "platform/netlink.h"

namespace v6tunnel::engine {
namespace {

// The smallest link MTU IPv6 allows.
constexpr int kMinMtu = 1280;

}  // namespace

// The table goes first because it may throw, and then the kernel's copy is still untouched. The
// list of lengths is sent only when a length came into use.
void Engine::AddPrefix(const std::uint8_t prefix[16], int length, Session* s) {
  bool lengths = table_.AddPrefix(prefix, length, s);
  kernel_.SetPrefix(prefix, length, s->slot);
  if (lengths) kernel_.Lengths(table_.Lengths());
}

void Engine::DropPrefix(const std::uint8_t prefix[16], int length, Session* s) {
  bool dropped;
  bool lengths = table_.DropPrefix(prefix, length, s, &dropped);
  // An entry that belongs to another session stays in both tables.
  if (dropped) kernel_.DropPrefix(prefix, length);
  if (lengths) kernel_.Lengths(table_.Lengths());
}

// Works from s->sock and s->remoteV4, so it must run before either is overwritten. The table
// returns false for a session with no socket, which keeps the dereference here from a null
// pointer.
void Engine::DropOuter(Session* s) {
  if (table_.DropOuter(s)) kernel_.Sender(table_, s->remoteV4, s->sock->bound);
}

std::int32_t Engine::Add(const char* name, std::size_t length) {
  std::lock_guard lock(mu_);
  if (int rc = StartLocked(); rc != 0) return rc;
  std::unique_ptr<Session> s(new (std::nothrow) Session(this));
  if (!s) return -ENOMEM;
  try {
    s->name.assign(name, length);
    s->since = static_cast<std::int64_t>(std::time(nullptr));
    Session* made = table_.Add(std::move(s));
    kernel_.TakeSlot(made);
    return made->id;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

std::int32_t Engine::Mtu(std::int32_t iface, std::int32_t* mtu) const {
  std::shared_lock lock(mu_);
  if (!table_.Find(iface)) return -ENODEV;
  // Room for the UDP header and the token when the session may go over UDP.
  if (mtu) *mtu = kDeviceMtu - (hub_ ? static_cast<int>(datapath::kUdpOverhead - 20) : 0);
  return 0;
}

std::int32_t Engine::SetMtu(std::int32_t iface, std::int32_t mtu) {
  std::lock_guard lock(mu_);
  Session* s = table_.Find(iface);
  if (!s) return -ENODEV;
  // Both ends are allowed: 1280 and 1500 pass, 1279 and 1501 do not.
  if (mtu < kMinMtu || mtu > kDeviceMtu) return -EINVAL;
  s->mtu = mtu;
  kernel_.Sync(s);
  return 0;
}

std::int32_t Engine::Forwarding(std::int32_t iface) const {
  std::shared_lock lock(mu_);
  // The loopback has no entry in the table, so it is let through by number.
  return iface == kLoopbackInterface || table_.Find(iface) ? 0 : -ENODEV;
}

std::int32_t Engine::SetOuter(std::int32_t iface, std::uint32_t localV4, std::uint32_t remoteV4) {
  // The way to the far end, for the kernel path (asked before the tables are locked).
  int outerIf = 0;
  std::uint32_t routeSource = 0;
  // KernelPath takes the lock itself, so it must be called before the writer's lock below. With
  // outerIf 0, Sync leaves the session to user space.
  if (KernelPath() && remoteV4 != 0 && platform::Route4Get(remoteV4, &outerIf, &routeSource) != 0)
    outerIf = 0;
  std::lock_guard lock(mu_);
  Session* s = table_.Find(iface);
  if (!s) return -ENODEV;
  if (remoteV4 == 0) return -EINVAL;
  Socket* sock = nullptr;
  // The new socket is had before the old pair is dropped, so a failure here leaves the session as
  // it was.
  if (int rc = OuterSocket(localV4, &sock); rc != 0) return rc;
  DropOuter(s);
  // With no socket set, a session that AddOuter fails to list is not looked for in a sender's list
  // later.
  s->sock = nullptr;
  try {
    table_.AddOuter(remoteV4, s);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  s->sock = sock;
  s->localV4 = localV4;
  s->remoteV4 = remoteV4;
  s->outerIf = outerIf;
  s->routeSource = routeSource;
  // Sender counts s only once its socket is set, so this follows the assignments above.
  kernel_.Sender(table_, remoteV4, sock->bound);
  kernel_.Sync(s);
  return 0;
}

std::int32_t Engine::SetAddress(std::int32_t iface, const std::uint8_t* localV6,
                                std::int32_t prefixLength, const std::uint8_t* remoteV6) {
  std::lock_guard lock(mu_);
  Session* s = table_.Find(iface);
  if (!s) return -ENODEV;
  // InPool also holds the length to at most 128, which the table relies on when it uses the length
  // as an array index.
  if (!localV6 || !table_.InPool(localV6, prefixLength)) return -EINVAL;
  // Refuses an address that lies inside another session's prefix or route, not just an equal one;
  // the session's own prefixes do not stand in the way.
  if (Session* other = table_.ByDestination(localV6); other && other != s) return -EEXIST;
  if (s->haveAddress) DropPrefix(s->local, s->prefixLength, s);
  try {
    AddPrefix(localV6, prefixLength, s);
  } catch (const std::bad_alloc&) {
    // The old prefix is already gone by now, so the session is left without an address.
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
  kernel_.Sync(s);
  return 0;
}

std::int32_t Engine::AddRoute(const std::uint8_t* destination, std::int32_t prefixLength,
                              std::int32_t iface) {
  std::lock_guard lock(mu_);
  Session* s = table_.Find(iface);
  if (!s || !destination) return 0;
  if (!table_.InPool(destination, prefixLength) && !table_.InRoutedPool(destination, prefixLength))
    return 0;
  // Only the very same prefix and length is refused. With a /64 registered, a /80 inside it is
  // still accepted and, being longer, wins for its addresses.
  if (table_.Taken(destination, prefixLength)) return 0;
  try {
    std::int32_t handle = table_.AddRoute(destination, prefixLength, s);
    AddPrefix(destination, prefixLength, s);
    return handle;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

std::int32_t Engine::DelRoute(std::int32_t routeHandle) {
  std::lock_guard lock(mu_);
  RouteEntry* r = table_.Route(routeHandle);
  if (!r) return 0;
  // The prefix goes while r is still alive, since EraseRoute frees the entry. In between, the
  // handle is taken out of the session's list by moving the last one into its place, so the list
  // keeps no order.
  DropPrefix(r->prefix, r->length, r->sess);
  auto& list = r->sess->routes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] != routeHandle) continue;
    list[i] = list.back();
    list.pop_back();
    break;
  }
  table_.EraseRoute(routeHandle);
  return 1;
}

std::int32_t Engine::SetUp(std::int32_t iface, bool up) {
  std::lock_guard lock(mu_);
  Session* s = table_.Find(iface);
  if (!s) return -ENODEV;
  s->up = up;
  kernel_.Sync(s);
  return 0;
}

// The hub's calls into a session take the engine's lock: it is never called with that held.
std::int32_t Engine::JoinUdpHub(std::int32_t iface, const std::uint8_t token[8]) {
  Session* s;
  {
    std::shared_lock lock(mu_);
    s = table_.Find(iface);
    if (!s) return -ENODEV;
    if (!hub_) return -ENOTCONN;
    if (s->hub) return -EINVAL;
  }
  // The token is stored before the hub is asked, and s->hub is set only after the hub agreed, so a
  // refused join leaves the session on 6in4.
  std::memcpy(s->token, token, datapath::kTokenLen);
  int rc = hub_->Join(token, s);
  if (rc != 0) return rc;
  std::lock_guard lock(mu_);
  s->hub = hub_;
  kernel_.Joined(s, hub_);
  return 0;
}

// Works in two steps. The session is first marked as out of the hub under the lock, then Leave is
// called without it, because the hub's thread may be waiting for that lock in Moved. Only then is
// the session taken apart under a second lock.
std::int32_t Engine::Remove(std::int32_t iface) {
  datapath::UdpHub* hub = nullptr;
  Session* member = nullptr;
  {
    std::lock_guard lock(mu_);
    if (Session* s = table_.Find(iface); s && s->hub) {
      hub = s->hub;
      member = s;
      s->hub = nullptr;  // its packets leave over 6in4 until it is gone
      kernel_.Sync(s);
    }
  }
  if (hub) hub->Leave(member);
  // Declared before the lock, so it is destroyed after it: the session is freed once the lock has
  // been released.
  std::unique_ptr<Session> gone;
  std::lock_guard lock(mu_);
  Session* s = table_.Find(iface);
  if (!s) return -ENODEV;
  // Neither call in the loop changes s->routes, so walking the list stays valid; it goes with the
  // session.
  for (std::int32_t handle : s->routes) {
    RouteEntry* r = table_.Route(handle);
    if (!r) continue;
    DropPrefix(r->prefix, r->length, s);
    table_.EraseRoute(handle);
  }
  // s->hub is null by now, so member is what remembers that the session had joined.
  kernel_.Release(s, member != nullptr);
  if (s->haveAddress) DropPrefix(s->local, s->prefixLength, s);
  DropOuter(s);
  // Comes last, because the prefix, sender and route tables hold plain pointers to the session,
  // which must be gone before it is.
  gone = table_.Take(iface);
  return 0;
}

}  // namespace v6tunnel::engine
