/*
 * Builds IPv6 tunnels on Linux from a TUN device, a datapath that carries its packets over IPv4 or
 * UDP, and addresses and routes set in the kernel. The interface number handed out by AddInterface
 * is the kernel's own index and keys the later calls. The address, the IPv4 ends and the routes
 * are remembered per interface, so they may be set before the link is up, and SetInterfaceState
 * puts addresses and routes in place again. mu_ guards the interface and route tables;
 * RemoveInterface undoes everything for one interface.
 */
#include "tunnel/LinuxStack.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "datapath/kernel_path.h"
#include "datapath/sixin4_path.h"
#include "datapath/udp_path.h"
#include "platform/files.h"
#include "platform/netlink.h"
#include "platform/privileges.h"
#include "platform/tun.h"
#include "tunnel/LinuxStackInterface.h"

namespace v6tunnel {
namespace {

constexpr int kTxQueueLen = 1000;
constexpr int kMinMtu = 1280;  // RFC 8200 §5

bool IsZero(const std::uint8_t* a) {
  static const std::uint8_t kZero[16] = {};
  return std::memcmp(a, kZero, 16) == 0;
}

// The kernel finishes an address on a link that is up in its own time (its local route comes
// from a work queue), and until then drops packets to it as not its own. True once it takes
// them, false when that did not happen within the wait.
bool AwaitLocal(const std::uint8_t address[16]) {
  constexpr auto kWait = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    bool local = false;
    // A failed query ends the wait at once; only a clean "not local yet" is worth asking again, a
    // millisecond later.
    if (platform::Addr6IsLocal(address, &local) != 0) return false;
    if (local) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

LinuxStack::LinuxStack() = default;

std::vector<WinsockExt::Problem> LinuxStack::Readiness() {
  const platform::TunnelPrivileges p = platform::CheckTunnelPrivileges();
  std::vector<Problem> problems;
  // The advice names both capabilities even when one is missing, because setcap replaces a file's
  // whole set: granting only the missing one would take away the other.
  if (!p.netAdmin || !p.netRaw) {
    std::string program = platform::ModuleFileName();
    if (program.empty()) program = "the program";
    problems.push_back(
        {std::string("no ") + (!p.netAdmin && !p.netRaw ? "CAP_NET_ADMIN, CAP_NET_RAW"
                               : !p.netAdmin            ? "CAP_NET_ADMIN"
                                                        : "CAP_NET_RAW"),
         "run `sudo setcap cap_net_admin,cap_net_raw+ep " + program + "`"});
  }
  if (p.tunError != 0) {
    problems.push_back({"/dev/net/tun cannot be opened (" + platform::ErrorText(p.tunError) + ")",
                        p.tunError == ENOENT ? "load the TUN driver: `sudo modprobe tun`"
                                             : "`sudo chmod 0666 /dev/net/tun`"});
  }
  return problems;
}

// Results are negated errno values, so -ENODEV gives the text for ENODEV, while zero and positive
// results, such as an interface number, give an empty string.
std::string LinuxStack::ResultText(std::int32_t result) {
  return result < 0 ? platform::ErrorText(-result) : std::string();
}

LinuxStack::~LinuxStack() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!ifaces_.empty()) {
    std::int32_t iface = ifaces_.begin()->first;
    // RemoveInterface takes mu_ itself and the mutex is not recursive, so it is released around
    // the call. The first entry is looked up afresh each round because the removal erases it.
    lock.unlock();
    RemoveInterface(iface);
    lock.lock();
  }
}

LinuxStack::Interface* LinuxStack::Find(std::int32_t iface) {
  auto it = ifaces_.find(iface);
  return it == ifaces_.end() ? nullptr : it->second.get();
}

std::string LinuxStack::KernelName(std::int32_t iface) {
  std::lock_guard<std::mutex> lock(mu_);
  Interface* itf = Find(iface);
  return itf ? std::string(itf->tun.name) : std::string();
}

std::int32_t LinuxStack::AddInterface(const std::uint8_t* countedName, std::int32_t, std::int32_t) {
  if (!countedName) return -EINVAL;
  // The first byte is the length and no terminator is needed: 3, 'a', 'b', 'c' gives "abc".
  std::string_view alias(reinterpret_cast<const char*>(countedName + 1), countedName[0]);
  std::unique_ptr<Interface> itf(new (std::nothrow) Interface());
  if (!itf) return -ENOMEM;
  // The kernel fills in the number, giving a name such as v6t0; the caller's own name is kept only
  // as the link's alias.
  int rc = platform::TunOpen("v6t%d", true, &itf->tun);
  if (rc != 0) return rc;
  rc = platform::LinkSetAlias(itf->tun.ifindex, alias);
  if (rc == 0) rc = platform::LinkSetTxQueueLen(itf->tun.ifindex, kTxQueueLen);
  std::int32_t iface = itf->tun.ifindex;
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    // The pending UDP settings are moved out, so they serve this one interface and the next starts
    // without them. The hub is attached only when there were none.
    itf->udp = std::move(nextUdp_);
    if (!itf->udp) itf->hub = hub_;
    // Joining the group is optional: a refusal is recorded in inGroup and does not fail the call.
    itf->inGroup = group_ != 0 && platform::LinkSetGroup(iface, group_) == 0;
    try {
      ifaces_[iface] = std::move(itf);
    } catch (const std::bad_alloc&) {
      rc = -ENOMEM;
    }
  }
  if (rc != 0) {
    // On each failure path itf still owns the device, since the move into the map takes effect
    // only after the map has made its entry; the device is closed here so it does not outlive the
    // call.
    if (itf) platform::TunClose(&itf->tun);
    return rc;
  }
  return iface;
}

std::int32_t LinuxStack::GetInterfaceSettings(std::int32_t iface, std::int32_t*, std::int32_t*,
                                              std::int32_t*, std::int32_t* mtu) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Find(iface)) return -ENODEV;
  int value = 0;
  int rc = platform::LinkGetMtu(iface, &value);
  if (rc != 0) return rc;
  // Room for the UDP header and the token: inner packets never need outer fragments.
  if (Find(iface)->udp || Find(iface)->hub) value -= static_cast<int>(datapath::kUdpOverhead - 20);
  if (mtu) *mtu = value;
  return 0;
}

std::int32_t LinuxStack::SetInterfaceSettings(std::int32_t iface, std::int32_t, std::int32_t,
                                              std::int32_t, std::int32_t mtu) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Find(iface)) return -ENODEV;
  if (mtu < kMinMtu) return -EINVAL;
  return platform::LinkSetMtu(iface, mtu);
}

std::int32_t LinuxStack::SetInterfaceForwarding(std::int32_t iface, std::int32_t on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Find(iface)) {
    // The loopback carries no forwarded traffic on Linux (forwarding is a host setting), so
    // its switch is left as the host has it; other interfaces are not this stack's.
    return iface == kLoopbackInterface ? 0 : -ENODEV;
  }
  return platform::Ip6SetForwarding(iface, on != 0);
}

std::int32_t LinuxStack::SetV4Tunnel(std::int32_t iface, std::uint32_t localV4,
                                     std::uint32_t remoteV4) {
  std::lock_guard<std::mutex> lock(mu_);
  Interface* itf = Find(iface);
  if (!itf) return -ENODEV;
  // The old datapath stops first, because its successor is started on the same TUN device.
  StopPaths(itf);
  itf->remoteV4 = remoteV4;
  int rc;
  if (itf->udp) {
    auto* udp = new (std::nothrow) datapath::UdpPath;
    itf->path.reset(udp);
    if (!udp) return -ENOMEM;
    rc = udp->Start(itf->tun, localV4, itf->udp->localPort, remoteV4, itf->udp->remotePort,
                    itf->udp->token);
    if (itf->udp->keyed) udp->SetKeepAliveKey(itf->udp->key);
  } else {
    auto* sixIn4 = new (std::nothrow) datapath::SixIn4Path;
    itf->path.reset(sixIn4);
    if (!sixIn4) return -ENOMEM;
    rc = sixIn4->Start(itf->tun, localV4, remoteV4);
  }
  // Addresses and IPv4 ends may come in either order: an address set earlier is handed to the new
  // path here, one set later reaches it through SetInterfaceIp6.
  if (rc == 0 && itf->haveAddress) SetPathAddresses(itf);
  if (rc == 0) rc = StartKernelPath(itf);
  if (rc != 0) itf->path->Stop();
  return rc;
}

std::int32_t LinuxStack::SetInterfaceIp6(std::int32_t iface, const std::uint8_t* localV6,
                                         std::int32_t prefixLength, const std::uint8_t* remoteV6,
                                         std::int32_t) {
  std::lock_guard<std::mutex> lock(mu_);
  Interface* itf = Find(iface);
  if (!itf) return -ENODEV;
  if (!localV6 || prefixLength < 0 || prefixLength > 128) return -EINVAL;
  // An all-zero peer counts as no peer, the same as a null pointer.
  const std::uint8_t* peer = remoteV6 && !IsZero(remoteV6) ? remoteV6 : nullptr;
  if (itf->haveAddress) {
    platform::Addr6Del(iface, itf->local, itf->prefixLength, itf->peer);
    // Cleared before the new address is tried, so if the kernel refuses it, a later
    // SetInterfaceState does not bring the old one back.
    itf->haveAddress = false;
  }
  int rc = platform::Addr6Add(iface, localV6, prefixLength, peer);
  if (rc != 0) return rc;
  itf->haveAddress = true;
  std::memcpy(itf->local, localV6, 16);
  // Without a peer the local address stands in for it, so the later kernel calls and the path get
  // a filled-in value.
  std::memcpy(itf->peer, peer ? peer : localV6, 16);
  itf->prefixLength = prefixLength;
  if (itf->path) SetPathAddresses(itf);
  if (itf->kernel) itf->kernel->SetLocalV6(localV6);
  // On a link that is down the wait would run out for nothing; SetInterfaceState waits once it
  // brings the link up.
  if (itf->up) AwaitAddress(itf);
  return 0;
}

void LinuxStack::SetPathAddresses(Interface* itf) {
  itf->path->SetLocalV6(itf->local);
  // A server's end challenges a client's new UDP endpoint at the client's address.
  if (auto* sixIn4 = dynamic_cast<datapath::SixIn4Path*>(itf->path.get()))
    sixIn4->SetPeerV6(itf->peer);
}

std::int32_t LinuxStack::IPv6AddRoute(const std::uint8_t* destination, const std::uint8_t* nextHop,
                                      std::int32_t prefixLength, std::int32_t iface) {
  std::lock_guard<std::mutex> lock(mu_);
  Interface* itf = Find(iface);
  // Failure is 0 here, not a negative errno, because the result is a handle.
  if (!itf || !destination || prefixLength < 0 || prefixLength > 128) return 0;
  std::unique_ptr<Route> r(new (std::nothrow) Route());
  if (!r) return 0;
  std::memcpy(r->route.destination, destination, 16);
  r->route.prefixLength = prefixLength;
  if (nextHop) std::memcpy(r->route.gateway, nextHop, 16);
  r->route.ifindex = iface;
  r->route.metric = kRouteMetric;
  int rc = platform::Route6Add(r->route);
  if (rc == 0) {
    r->installed = true;
  } else if (itf->up || (rc != -ENETDOWN && rc != -EHOSTUNREACH && rc != -ENETUNREACH)) {
    return 0;
  }
  // A link that is down takes no routes: this one waits for SetInterfaceState(up), which
  // reports a route the kernel still refuses then.
  std::int32_t handle = nextHandle_++;
  if (nextHandle_ <= 0) nextHandle_ = 1;
  try {
    routes_[handle] = std::move(r);
  } catch (const std::bad_alloc&) {
    if (r && r->installed) platform::Route6Del(r->route);
    return 0;
  }
  return handle;
}

std::int32_t LinuxStack::IPv6DelRoute(std::int32_t routeHandle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = routes_.find(routeHandle);
  if (it == routes_.end()) return 0;
  if (it->second->installed) {
    int rc = platform::Route6Del(it->second->route);
    // ESRCH: the kernel dropped it already (link went down).
    if (rc != 0 && rc != -ESRCH) return 0;
  }
  routes_.erase(it);
  return 1;
}

// Tries each route of the interface even after one fails, and returns the last error seen. A route
// the kernel already has counts as installed.
int LinuxStack::InstallRoutes(std::int32_t iface) {
  int result = 0;
  for (auto& [handle, r] : routes_) {
    if (r->route.ifindex != iface) continue;
    int rc = platform::Route6Add(r->route);
    if (rc == 0 || rc == -EEXIST) {
      r->installed = true;
    } else {
      r->installed = false;
      result = rc;
    }
  }
  return result;
}

std::int32_t LinuxStack::SetInterfaceState(std::int32_t iface, std::int32_t up) {
  std::lock_guard<std::mutex> lock(mu_);
  Interface* itf = Find(iface);
  if (!itf) return -ENODEV;
  // Once gone is set the kernel is not asked: taking the link down succeeds, bringing it up gives
  // -ENODEV.
  if (itf->gone) return up ? -ENODEV : 0;
  int rc = platform::LinkSetUp(iface, up != 0);
  if (rc != 0) return rc;
  itf->up = up != 0;
  if (!up) {
    for (auto& [handle, r] : routes_)
      if (r->route.ifindex == iface) r->installed = false;
    return 0;
  }
  if (itf->haveAddress) {
    // Going down normally loses the IPv6 address too, so it is added again before the routes;
    // -EEXIST means that it was still there.
    rc = platform::Addr6Add(iface, itf->local, itf->prefixLength, itf->peer);
    if (rc != 0 && rc != -EEXIST) return rc;
  }
  rc = InstallRoutes(iface);
  if (itf->haveAddress) AwaitAddress(itf);
  return rc;
}

// A timeout is only noted, so the calling method's result does not depend on it.
void LinuxStack::AwaitAddress(Interface* itf) {
  if (!AwaitLocal(itf->local))
    Note(std::string(itf->tun.name) + ": the kernel does not take its address yet");
}

std::int32_t LinuxStack::RemoveInterface(std::int32_t iface) {
  std::unique_ptr<Interface> itf;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ifaces_.find(iface);
    if (it == ifaces_.end()) return -ENODEV;
    // Taken out of the table under the lock, so no other call can find the interface while its
    // paths stop and its device closes outside the lock.
    itf = std::move(it->second);
    ifaces_.erase(it);
    // Route entries are erased without Route6Del, and their handles then give 0 from IPv6DelRoute.
    for (auto r = routes_.begin(); r != routes_.end();)
      r = r->second->route.ifindex == iface ? routes_.erase(r) : std::next(r);
  }
  StopPaths(itf.get());
  // The device, its addresses and its routes go with its descriptor.
  platform::TunClose(&itf->tun);
  return 0;
}

}  // namespace v6tunnel
