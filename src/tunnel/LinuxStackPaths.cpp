// The Linux stack apart from building interfaces: statistics, the data path's choice and
// upkeep, the UDP transport and hub, keep-alives and the batch removal.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "datapath/udp_path.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/LinuxStackInterface.h"

namespace v6tunnel {

LinuxStack::PathStats LinuxStack::Stats(std::int32_t iface) {
  std::lock_guard<std::mutex> lock(mu_);
  Interface* itf = Find(iface);
  if (!itf || !itf->path) return PathStats{};
  const auto& c = itf->path->counters();
  PathStats s{c.sent,
              c.received,
              c.dropped,
              c.sendErrors,
              c.tooBig,
              c.socketErrors,
              c.unknownToken,
              itf->path->Running(),
              0,
              0,
              false,
              0,
              0,
              false};
  if (itf->kernel && itf->kernel->Running()) {
    datapath::KernelPath::Figures k = itf->kernel->Read();
    s.sent += k.sent;
    s.received += k.received;
    s.dropped += k.dropped + k.receiveErrors;
    s.sendErrors += k.sendErrors;
    s.kernelSentBytes = k.sentBytes;
    s.kernelReceivedBytes = k.receivedBytes;
    s.kernel = true;
    s.kernelToUserToMerge = k.toUserToMerge;
    s.kernelToUserToSegment = k.toUserToSegment;
    s.kernelTcpDataToUser = k.tcpDataToUser;
  }
  return s;
}

void LinuxStack::SetDatapath(Datapath datapath) {
  std::lock_guard<std::mutex> lock(mu_);
  datapath_ = datapath;
}

bool LinuxStack::ParseDatapath(std::string_view text, Datapath* datapath) {
  std::string lower;
  for (char ch : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "auto") {
    *datapath = Datapath::kAuto;
  } else if (lower == "kernel") {
    *datapath = Datapath::kKernel;
  } else if (lower == "user") {
    *datapath = Datapath::kUser;
  } else {
    return false;
  }
  return true;
}

void LinuxStack::SetNotice(std::function<void(const std::string&)> notice) {
  std::lock_guard<std::mutex> lock(mu_);
  notice_ = std::move(notice);
}

void LinuxStack::Note(const std::string& text) {
  if (notice_) {
    notice_(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

// Beside a running user-space path: the programs take over what they can carry.
int LinuxStack::StartKernelPath(Interface* itf) {
  // A hub member's packets may leave through the hub, which the programs know nothing of.
  if (datapath_ == Datapath::kUser || itf->hub) return 0;
  datapath::KernelPath::Config config;
  config.tunIfindex = itf->tun.ifindex;
  itf->path->LocalEndpoint(&config.localV4, &config.localPort);
  config.remoteV4 = itf->remoteV4;
  if (itf->udp) {
    config.udp = true;
    config.remotePort = itf->udp->remotePort;
    std::memcpy(config.token, itf->udp->token, sizeof config.token);
  }
  std::unique_ptr<datapath::KernelPath> kernel(new (std::nothrow) datapath::KernelPath);
  std::string why = "out of memory";
  int rc = -ENOMEM;
  if (kernel) {
    if (itf->haveAddress) kernel->SetLocalV6(itf->local);
    rc = kernel->Start(config, &why);
  }
  if (rc != 0) {
    Note(std::string(itf->tun.name) + ": " +
         (datapath_ == Datapath::kKernel ? "no kernel path: " : "user-space path: ") + why);
    return datapath_ == Datapath::kKernel ? rc : 0;
  }
  itf->kernel = std::move(kernel);
  datapath::KernelPath* k = itf->kernel.get();
  itf->path->SetOnSocketError([k](int pathMtu) { k->SetPathMtu(pathMtu); });
  return 0;
}

// The user-space path first: its thread may still teach the kernel path an MTU.
void LinuxStack::StopPaths(Interface* itf) {
  if (itf->path) {
    itf->path->Stop();
    itf->path->SetOnSocketError(nullptr);
  }
  itf->kernel.reset();
}

void LinuxStack::UseUdpForNext(const UdpTransport& udp) {
  std::lock_guard<std::mutex> lock(mu_);
  nextUdp_.reset(new (std::nothrow) UdpTransport(udp));
}

void LinuxStack::UseUdpHub(datapath::UdpHub* hub) {
  std::lock_guard<std::mutex> lock(mu_);
  hub_ = hub;
}

std::int32_t LinuxStack::JoinUdpHub(std::int32_t iface, const std::uint8_t token[8]) {
  std::lock_guard<std::mutex> lock(mu_);
  Interface* itf = Find(iface);
  if (!itf) return -ENODEV;
  auto* sixIn4 = dynamic_cast<datapath::SixIn4Path*>(itf->path.get());
  if (!sixIn4 || !itf->hub) return -ENOTCONN;
  return sixIn4->JoinHub(*itf->hub, token);
}

bool LinuxStack::TransportForNext(const UdpTransport* udp) {
  if (udp) {
    UseUdpForNext(*udp);
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    nextUdp_.reset();
  }
  return true;
}

std::int32_t LinuxStack::SendKeepAlive(std::int32_t iface) {
  std::lock_guard<std::mutex> lock(mu_);
  Interface* itf = Find(iface);
  if (!itf) return -ENODEV;
  auto* udp = dynamic_cast<datapath::UdpPath*>(itf->path.get());
  return udp ? udp->SendKeepAlive() : -ENOTCONN;
}

namespace {

// A link group that no link of the namespace is in (0 when none was found).
std::uint32_t FreeLinkGroup() {
  std::random_device random;
  std::vector<int> members;
  for (int i = 0; i < 8; ++i) {
    // Below 2^31: iproute2 reads and prints a group as a signed number.
    std::uint32_t candidate = (random() & 0x7fffffffu) | 0x10000u;
    if (platform::LinksInGroup(candidate, &members) == 0 && members.empty()) return candidate;
  }
  return 0;
}

// Runs work(i) for i in [0, n) on a few threads (inline when none can be had).
void SideBySide(std::size_t n, const std::function<void(std::size_t)>& work) {
  constexpr std::size_t kThreads = 16;
  std::vector<std::thread> threads;
  auto slice = [&](std::size_t first) {
    for (std::size_t i = first; i < n; i += kThreads) work(i);
  };
  std::size_t t = 0;
  try {
    for (; t < kThreads && t < n; ++t) threads.emplace_back(slice, t);
  } catch (const std::system_error&) {
  }
  for (std::size_t rest = t; rest < kThreads && rest < n; ++rest) slice(rest);
  for (auto& th : threads) th.join();
}

}  // namespace

void LinuxStack::UseLinkGroup() {
  std::lock_guard<std::mutex> lock(mu_);
  if (group_ == 0) group_ = FreeLinkGroup();
}

std::size_t LinuxStack::RemoveAllInterfaces() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Interface*> live;
  for (auto& [index, itf] : ifaces_)
    if (!itf->gone) live.push_back(itf.get());
  if (live.empty()) return 0;
  SideBySide(live.size(), [&](std::size_t i) { StopPaths(live[i]); });
  std::uint32_t group = group_ ? group_ : FreeLinkGroup();
  for (Interface* itf : live)
    if (!itf->inGroup || group != group_)
      itf->inGroup = group != 0 && platform::LinkSetGroup(itf->tun.ifindex, group) == 0;
  // Only when the group holds nothing but these links.
  std::vector<int> members;
  bool ours = group != 0 && platform::LinksInGroup(group, &members) == 0;
  for (int index : members) {
    auto it = ifaces_.find(index);
    if (it == ifaces_.end() || it->second->gone) ours = false;
  }
  if (ours) platform::LinkDeleteGroup(group);
  // Whatever the batch did not take goes with its descriptor, as in RemoveInterface.
  for (Interface* itf : live) {
    platform::TunClose(&itf->tun);
    itf->gone = true;
    itf->up = false;
  }
  for (auto& [handle, r] : routes_)
    if (Interface* itf = Find(r->route.ifindex); itf && itf->gone) r->installed = false;
  return live.size();
}

}  // namespace v6tunnel
