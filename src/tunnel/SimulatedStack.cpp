/*
 * Answers the stack's calls from maps in memory, so that tunnel code can run without a real IPv6
 * stack. Each of the ten stack calls packs its arguments into a StackCall and hands Run a lambda
 * with the state change; Run waits, picks a scripted result or runs the lambda, and appends the
 * call to the record. One mutex, mu_, guards interfaces, routes, scripts, settings and record
 * alike. The lambdas run with that mutex held, so they may use Find but must not call a public
 * method, which would lock it again.
 */
#include "tunnel/SimulatedStack.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace v6tunnel {
namespace {

// The caller must pass 16 readable bytes; there is no null check here, so callers test the pointer
// first.
V6Bytes Copy16(const std::uint8_t* p) {
  V6Bytes out{};
  for (int i = 0; i < 16; ++i) out[i] = p[i];
  return out;
}

std::string V6Text(const V6Bytes& a) {
  // Eight groups of up to four digits, seven colons and the terminator need 40 bytes. Bytes fe 80
  // join to "fe80", while a zero group prints as a single "0".
  char buf[48];
  std::snprintf(buf, sizeof buf, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3],
                a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11],
                a[12] << 8 | a[13], a[14] << 8 | a[15]);
  return buf;
}

// Network byte order: the first byte in memory is the first number.
std::string V4Text(std::int64_t value) {
  std::uint32_t v = static_cast<std::uint32_t>(value);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Arguments are widened to 64 bits, so an IPv4 value with its top bit set stays positive in the
// record and V4Text can narrow it back without loss.
StackCall Call(StackOp op, std::vector<std::int64_t> args) {
  StackCall call;
  call.op = op;
  call.args = std::move(args);
  return call;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

}  // namespace

const char* StackOpName(StackOp op) noexcept {
  // There is no default case, which lets a compiler warn when a new StackOp has no name here; the
  // "?" below serves only values outside the enum.
  switch (op) {
    case StackOp::AddInterface:
      return "AddInterface";
    case StackOp::GetInterfaceSettings:
      return "GetInterfaceSettings";
    case StackOp::SetInterfaceSettings:
      return "SetInterfaceSettings";
    case StackOp::SetInterfaceForwarding:
      return "SetInterfaceForwarding";
    case StackOp::SetV4Tunnel:
      return "SetV4Tunnel";
    case StackOp::SetInterfaceIp6:
      return "SetInterfaceIp6";
    case StackOp::IPv6AddRoute:
      return "IPv6AddRoute";
    case StackOp::IPv6DelRoute:
      return "IPv6DelRoute";
    case StackOp::SetInterfaceState:
      return "SetInterfaceState";
    case StackOp::RemoveInterface:
      return "RemoveInterface";
  }
  return "?";
}

std::string StackCall::Text() const {
  std::vector<std::string> parts;
  // Missing entries print as "?" or "null" instead of being read out of range, so a StackCall
  // filled in by hand can be printed too.
  auto arg = [&](std::size_t i) { return i < args.size() ? std::to_string(args[i]) : "?"; };
  auto addr = [&](std::size_t i) { return i < addresses.size() ? V6Text(addresses[i]) : "null"; };
  switch (op) {
    case StackOp::AddInterface:
      parts = {"\"" + name + "\"", arg(0), arg(1)};
      break;
    case StackOp::SetV4Tunnel:
      parts = {arg(0), args.size() > 2 ? V4Text(args[1]) : "?",
               args.size() > 2 ? V4Text(args[2]) : "?"};
      break;
    case StackOp::SetInterfaceIp6:
      // Integers and addresses are stored in separate vectors, so this line weaves them back into
      // the order of the real call: args {2,126,0} print as 2, local, 126, remote, 0.
      parts = {arg(0), addr(0), arg(1), addr(1), arg(2)};
      break;
    case StackOp::IPv6AddRoute:
      parts = {addr(0), addr(1), arg(0), arg(1)};
      break;
    default:
      for (std::size_t i = 0; i < args.size(); ++i) parts.push_back(arg(i));
  }
  return std::string(StackOpName(op)) + "(" + Join(parts) + ")=" + std::to_string(result);
}

SimulatedStack::SimulatedStack() {
  // Interface 1 is entered directly, without a recorded call, and nextInterface_ starts at 2 so
  // that AddInterface cannot collide with it.
  SimInterface& loopback = interfaces_[1];
  loopback.name = "Loopback";
  loopback.mtu = kDefaultMtu;
  loopback.up = true;
}

// Scripts are looked up after the delay, so one set or cleared during the sleep still counts. With
// a lasting -1 and one-shots 5 and 7 for the same op, four calls return 5, 7, -1, -1. The record
// follows the order in which calls get the lock after sleeping, which may differ from the order in
// which they began.
std::int32_t SimulatedStack::Run(StackCall call, const std::function<std::int32_t()>& effect) {
  std::int32_t delay;
  {
    // The delay is copied in a scope of its own so that the lock is free during the sleep;
    // otherwise one slow call would hold up all other threads.
    std::lock_guard<std::mutex> lock(mu_);
    delay = delayUs_;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
  std::lock_guard<std::mutex> lock(mu_);
  std::int32_t result;
  auto once = once_.find(call.op);
  auto lasting = lasting_.find(call.op);
  // A drained queue stays in the map, so it must be tested for emptiness before front() is used.
  if (once != once_.end() && !once->second.empty()) {
    result = once->second.front();
    once->second.pop_front();
  } else if (lasting != lasting_.end()) {
    result = lasting->second;
  } else {
    result = effect();
  }
  call.result = result;
  calls_.push_back(std::move(call));
  return result;
}

// The pointer is good only while mu_ stays held, since another thread could otherwise erase the
// interface.
SimInterface* SimulatedStack::Find(std::int32_t iface) {
  auto it = interfaces_.find(iface);
  return it == interfaces_.end() ? nullptr : &it->second;
}

std::int32_t SimulatedStack::AddInterface(const std::uint8_t* countedName, std::int32_t a16,
                                          std::int32_t a32) {
  StackCall call = Call(StackOp::AddInterface, {a16, a32});
  // The first byte is the length (0 to 255) and the text starts one byte later; no terminator is
  // looked for.
  if (countedName) call.name.assign(reinterpret_cast<const char*>(countedName) + 1, countedName[0]);
  bool valid = countedName != nullptr;
  // The lambda needs its own copy of the name, because call has been moved into Run by the time it
  // executes.
  std::string name = call.name;
  return Run(std::move(call), [&] {
    if (!valid) return -1;
    // Numbers only count up, so a removed interface's number is not handed out again.
    std::int32_t id = nextInterface_++;
    SimInterface& i = interfaces_[id];
    i.name = name;
    i.mtu = defaultMtu_;
    i.udp = nextUdp_;
    // The chosen transport serves one interface. A scripted or null-name AddInterface does not get
    // this far and leaves it waiting for the next one.
    nextUdp_.reset();
    return id;
  });
}

std::int32_t SimulatedStack::GetInterfaceSettings(std::int32_t iface, std::int32_t*, std::int32_t*,
                                                  std::int32_t*, std::int32_t* mtu) {
  return Run(Call(StackOp::GetInterfaceSettings, {iface}), [&] {
    SimInterface* i = Find(iface);
    // On failure *mtu is left untouched, so the caller keeps whatever value it had there.
    if (!i || !mtu) return -1;
    *mtu = i->mtu;
    return 0;
  });
}

std::int32_t SimulatedStack::SetInterfaceSettings(std::int32_t iface, std::int32_t a0,
                                                  std::int32_t aMinus1, std::int32_t a0b,
                                                  std::int32_t mtu) {
  return Run(Call(StackOp::SetInterfaceSettings, {iface, a0, aMinus1, a0b, mtu}), [&] {
    SimInterface* i = Find(iface);
    // The other three settings are only recorded; the MTU alone is checked and stored.
    if (!i || mtu <= 0) return -1;
    i->mtu = mtu;
    return 0;
  });
}

std::int32_t SimulatedStack::SetInterfaceForwarding(std::int32_t iface, std::int32_t on) {
  return Run(Call(StackOp::SetInterfaceForwarding, {iface, on}), [&] {
    SimInterface* i = Find(iface);
    if (!i) return -1;
    i->forwarding = on != 0;
    return 0;
  });
}

std::int32_t SimulatedStack::SetV4Tunnel(std::int32_t iface, std::uint32_t localV4,
                                         std::uint32_t remoteV4) {
  return Run(Call(StackOp::SetV4Tunnel, {iface, localV4, remoteV4}), [&] {
    SimInterface* i = Find(iface);
    if (!i) return -1;
    i->localV4 = localV4;
    i->remoteV4 = remoteV4;
    return 0;
  });
}

std::int32_t SimulatedStack::SetInterfaceIp6(std::int32_t iface, const std::uint8_t* localV6,
                                             std::int32_t prefixLength,
                                             const std::uint8_t* remoteV6, std::int32_t a0) {
  StackCall call = Call(StackOp::SetInterfaceIp6, {iface, prefixLength, a0});
  // Addresses are recorded only as a pair: if either pointer is null, Text prints "null" for both.
  if (localV6 && remoteV6) call.addresses = {Copy16(localV6), Copy16(remoteV6)};
  return Run(std::move(call), [&] {
    SimInterface* i = Find(iface);
    if (!i || !localV6 || !remoteV6) return -1;
    i->localV6 = Copy16(localV6);
    i->remoteV6 = Copy16(remoteV6);
    i->prefixLength = prefixLength;
    return 0;
  });
}

std::int32_t SimulatedStack::IPv6AddRoute(const std::uint8_t* destination,
                                          const std::uint8_t* nextHop, std::int32_t a0,
                                          std::int32_t iface) {
  StackCall call = Call(StackOp::IPv6AddRoute, {a0, iface});
  if (destination && nextHop) call.addresses = {Copy16(destination), Copy16(nextHop)};
  return Run(std::move(call), [&] {
    // Failure is 0 here, not -1, because the result is a handle and real handles start at 1.
    // Adding the same route twice gives two entries with different handles.
    if (!Find(iface) || !destination || !nextHop) return 0;
    std::int32_t handle = nextRoute_++;
    routes_[handle] = SimRoute{handle, Copy16(destination), Copy16(nextHop), iface};
    return handle;
  });
}

std::int32_t SimulatedStack::IPv6DelRoute(std::int32_t routeHandle) {
  // Deleting the same handle a second time returns 0.
  return Run(Call(StackOp::IPv6DelRoute, {routeHandle}),
             [&] { return routes_.erase(routeHandle) ? 1 : 0; });
}

std::int32_t SimulatedStack::SetInterfaceState(std::int32_t iface, std::int32_t up) {
  return Run(Call(StackOp::SetInterfaceState, {iface, up}), [&] {
    SimInterface* i = Find(iface);
    if (!i) return -1;
    i->up = up != 0;
    return 0;
  });
}

std::int32_t SimulatedStack::RemoveInterface(std::int32_t iface) {
  return Run(Call(StackOp::RemoveInterface, {iface}), [&] {
    // Interface 1 cannot be removed, so InterfaceCount never falls below 1.
    if (iface == 1 || !interfaces_.erase(iface)) return -1;
    // Routes go with their interface, so IPv6DelRoute on one of their handles afterwards returns
    // 0; delete the route first if its result matters.
    std::erase_if(routes_, [&](const auto& r) { return r.second.iface == iface; });
    return 0;
  });
}

void SimulatedStack::Script(StackOp op, std::int32_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second lasting script for the same op replaces the first, whereas ScriptOnce queues its
  // results.
  lasting_[op] = result;
}

void SimulatedStack::ScriptOnce(StackOp op, std::int32_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  once_[op].push_back(result);
}

// Only scripts are dropped; the call delay and the default MTU stay as set.
void SimulatedStack::ClearScripts() {
  std::lock_guard<std::mutex> lock(mu_);
  once_.clear();
  lasting_.clear();
}

void SimulatedStack::SetDefaultMtu(std::int32_t mtu) {
  std::lock_guard<std::mutex> lock(mu_);
  defaultMtu_ = mtu;
}

void SimulatedStack::SetCallDelayMicroseconds(std::int32_t us) {
  std::lock_guard<std::mutex> lock(mu_);
  delayUs_ = us;
}

std::vector<StackCall> SimulatedStack::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> SimulatedStack::CallTexts() const {
  std::vector<std::string> out;
  // Calls() returns a copy, so the formatting runs without the lock.
  for (const StackCall& c : Calls()) out.push_back(c.Text());
  return out;
}

void SimulatedStack::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

// Returns a copy, which stays usable after the interface is changed or removed but does not follow
// later changes.
std::optional<SimInterface> SimulatedStack::Interface(std::int32_t iface) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = interfaces_.find(iface);
  if (it == interfaces_.end()) return std::nullopt;
  return it->second;
}

std::size_t SimulatedStack::InterfaceCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return interfaces_.size();
}

std::vector<SimRoute> SimulatedStack::Routes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SimRoute> out;
  // The map is sorted by handle, and handles only grow, so routes come out in order of creation.
  for (const auto& r : routes_) out.push_back(r.second);
  return out;
}

bool SimulatedStack::TransportForNext(const UdpTransport* udp) {
  std::lock_guard<std::mutex> lock(mu_);
  if (udp) {
    // The transport is copied, so the caller's object may go away before the next AddInterface. A
    // later call replaces a choice not yet used.
    nextUdp_ = *udp;
  } else {
    nextUdp_.reset();
  }
  return true;
}

// Bypasses Run, so neither scripts nor the call delay apply; it therefore takes mu_ itself before
// calling Find.
std::int32_t SimulatedStack::SendKeepAlive(std::int32_t iface) {
  std::lock_guard<std::mutex> lock(mu_);
  SimInterface* i = Find(iface);
  if (!i || !i->udp) return -1;
  ++i->keepAlives;
  return 0;
}

}  // namespace v6tunnel
