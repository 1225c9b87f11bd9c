/*
 * Translates sessions into the records the kernel path works from. Sync rebuilds a session's whole
 * record from its present state, and the record's active flag decides whether the kernel carries
 * its packets or user space does. Slots are handed out by TakeSlot and come back through Release,
 * while Sender and Joined tie incoming packets to a slot by remote address or by token.
 */
#include "engine/kernel_tables.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace v6tunnel::engine {
namespace {

// The hub's bound address (0: any).
std::uint32_t HubAddress(const datapath::UdpHub& hub, bool* known) {
  // A failed getsockname and a socket bound to any address both return 0; *known tells them apart.
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  *known = getsockname(hub.Socket(), reinterpret_cast<sockaddr*>(&bound), &size) == 0;
  return *known ? bound.sin_addr.s_addr : 0;
}

}  // namespace

int KernelTables::Start(int ifindex, std::uint32_t sessions, std::string* why) {
  int rc = path_.Start(ifindex, sessions, why);
  if (rc != 0) return rc;
  try {
    // Reserved here so that Release can put a slot back without allocating; if that fails, the
    // programs just started are stopped again.
    freeSlots_.reserve(sessions);
  } catch (const std::bad_alloc&) {
    path_.Stop();
    *why = "no memory for the kernel's session table";
    return -ENOMEM;
  }
  return 0;
}

void KernelTables::TakeSlot(Session* s) {
  if (!path_.Running()) return;
  // Returned slots are used before fresh ones. With two slots, a third session keeps kNoSlot and
  // stays in user space, while one added after slot 0 is released gets slot 0.
  if (!freeSlots_.empty()) {
    s->slot = freeSlots_.back();
    freeSlots_.pop_back();
  } else if (nextSlot_ < path_.Slots()) {
    s->slot = nextSlot_++;
  }
  if (s->slot != datapath::EnginePath::kNoSlot) path_.ClearSession(s->slot);
}

// Leaves s->slot as it is, so it must run once per session, on its way out; a second call would
// list the slot as free twice.
void KernelTables::Release(Session* s, bool joined) {
  if (s->slot == datapath::EnginePath::kNoSlot) return;
  path_.ClearSession(s->slot);
  if (joined) path_.DropToken(s->token);
  freeSlots_.push_back(s->slot);  // room made at Start
}

void KernelTables::Sync(Session* s) {
  if (!path_.Running() || s->slot == datapath::EnginePath::kNoSlot) return;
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
    bool known;
    k.localV4 = HubAddress(*s->hub, &known);
    // A hub bound to any address has no source of its own, so the one the route lookup chose is
    // used.
    if (k.localV4 == 0) k.localV4 = s->udpSource;
    k.outerIfindex = s->udpIf;
    std::memcpy(k.token, s->token, sizeof k.token);
    // The interface and source are good only for the endpoint they were looked up for. If the
    // client has moved since, udpAt differs and the session stays inactive until Engine::Moved
    // stores the new route. Watch comes last, so it is called only when everything else holds.
    k.active = s->up && s->haveAddress && s->udpIf > 0 && k.localV4 != 0 &&
               s->udpAt == ((std::uint64_t{to.v4} << 16) | to.port) &&
               path_.Watch(s->udpIf, &why) == 0;
  } else {
    k.remoteV4 = s->remoteV4;
    k.localV4 = s->sock && s->sock->bound ? s->sock->bound : s->routeSource;
    k.outerIfindex = s->outerIf;
    k.active = s->up && s->haveAddress && s->sock && s->outerIf > 0 && k.localV4 != 0 &&
               path_.Watch(s->outerIf, &why) == 0;
  }
  path_.SetSession(s->slot, k);
}

void KernelTables::Sender(const SessionTable& table, std::uint32_t remoteV4, std::uint32_t bound) {
  if (!path_.Running()) return;
  Session* only = nullptr;
  int n = 0;
  if (const std::vector<Session*>* list = table.ByOuter(remoteV4))
    for (Session* s : *list)
      if (s->sock && s->sock->bound == bound && !s->OverUdp()) {
        only = s;
        ++n;
      }
  // Two sessions behind one address give kNoSlot. When one of them goes over UDP, n falls to 1 and
  // the other's slot is entered; when both have, the entry is dropped.
  if (n == 0)
    path_.DropSender(remoteV4, bound);
  else
    path_.SetSender(remoteV4, bound, n == 1 ? only->slot : datapath::EnginePath::kNoSlot);
}

void KernelTables::Lengths(const std::vector<int>& longestFirst) {
  if (path_.Running()) path_.SetLengths(longestFirst);
}

void KernelTables::SetPrefix(const std::uint8_t prefix[16], int length, std::uint32_t slot) {
  if (path_.Running()) path_.SetPrefix(prefix, length, slot);
}

void KernelTables::DropPrefix(const std::uint8_t prefix[16], int length) {
  if (path_.Running()) path_.DropPrefix(prefix, length);
}

// Needs s->hub and s->token set beforehand, because Sync picks the UDP branch by the one and
// copies the other. The hub's own address and port are written on the first join only.
void KernelTables::Joined(Session* s, datapath::UdpHub* hub) {
  if (!path_.Running() || s->slot == datapath::EnginePath::kNoSlot) return;
  if (!hubInKernel_) {
    hubInKernel_ = true;
    bool known;
    std::uint32_t v4 = HubAddress(*hub, &known);
    if (known) path_.SetHub(v4, hub->Port());
  }
  path_.SetToken(s->token, s->slot);
  Sync(s);
}

}  // namespace v6tunnel::engine
