/*
 * Carries the WinsockExt calls over to a single engine, which holds all the state; this layer
 * keeps only the pointer to it. Each call reshapes its arguments where the engine wants another
 * form, drops those it has no use for, and hands the engine's result back unchanged. The datapath
 * and the routed pool must be set before Start, and a UDP hub before the first AddInterface.
 */
#include "tunnel/SharedStack.h"

#include <cerrno>
#include <cstring>

namespace v6tunnel {
namespace {

// Maps by name, so the two enums need not keep the same order or values; kAuto and any value
// outside the enum end at the last return.
engine::Datapath EngineDatapath(LinuxStack::Datapath datapath) {
  switch (datapath) {
    case LinuxStack::Datapath::kKernel:
      return engine::Datapath::kKernel;
    case LinuxStack::Datapath::kUser:
      return engine::Datapath::kUser;
    case LinuxStack::Datapath::kAuto:
      break;
  }
  return engine::Datapath::kAuto;
}

}  // namespace

SharedStack::SharedStack(const std::uint8_t pool[16], int poolLength, int workers)
    : engine_(
          std::make_unique<engine::Engine>(pool, poolLength, workers, LinuxStack::kRouteMetric)) {}

SharedStack::~SharedStack() = default;

void SharedStack::SetDatapath(LinuxStack::Datapath datapath, std::uint32_t sessions) {
  engine_->SetDatapath(EngineDatapath(datapath), sessions);
}

std::string SharedStack::DatapathNote() const { return engine_->DatapathNote(); }

bool SharedStack::KernelPath() const { return engine_->KernelPath(); }

void SharedStack::SetRoutedPool(const std::uint8_t prefix[16], int length) {
  engine_->SetRoutedPool(prefix, length);
}

int SharedStack::Start() { return engine_->Start(); }

std::string SharedStack::DeviceName() const { return engine_->DeviceName(); }

// Asks a temporary LinuxStack, so the engine is not touched and the call works before Start. The
// probe adds no interface, so its destructor has none to remove.
std::vector<WinsockExt::Problem> SharedStack::Readiness() {
  LinuxStack probe;
  return probe.Readiness();
}

// Negates the result to get the errno: -19 gives the text of ENODEV. Zero and positive results,
// such as route handles, give an empty string.
std::string SharedStack::ResultText(std::int32_t result) {
  return result < 0 ? std::string(std::strerror(-result)) : std::string();
}

std::int32_t SharedStack::AddInterface(const std::uint8_t* countedName, std::int32_t,
                                       std::int32_t) {
  if (!countedName) return -EINVAL;
  // The first byte is the length and the characters follow without needing a terminator: 3, 'a',
  // 'b', 'c' passes a pointer to 'a' and 3.
  return engine_->Add(reinterpret_cast<const char*>(countedName + 1), countedName[0]);
}

std::int32_t SharedStack::GetInterfaceSettings(std::int32_t iface, std::int32_t*, std::int32_t*,
                                               std::int32_t*, std::int32_t* mtu) {
  return engine_->Mtu(iface, mtu);
}

std::int32_t SharedStack::SetInterfaceSettings(std::int32_t iface, std::int32_t, std::int32_t,
                                               std::int32_t, std::int32_t mtu) {
  return engine_->SetMtu(iface, mtu);
}

// The on value is dropped, so passing 0 does not switch forwarding off for a session.
std::int32_t SharedStack::SetInterfaceForwarding(std::int32_t iface, std::int32_t) {
  return engine_->Forwarding(iface);
}

std::int32_t SharedStack::SetV4Tunnel(std::int32_t iface, std::uint32_t localV4,
                                      std::uint32_t remoteV4) {
  return engine_->SetOuter(iface, localV4, remoteV4);
}

std::int32_t SharedStack::SetInterfaceIp6(std::int32_t iface, const std::uint8_t* localV6,
                                          std::int32_t prefixLength, const std::uint8_t* remoteV6,
                                          std::int32_t) {
  return engine_->SetAddress(iface, localV6, prefixLength, remoteV6);
}

// The next hop is ignored: iface alone picks the session. Callers must test for 0, not for a
// negative value.
std::int32_t SharedStack::IPv6AddRoute(const std::uint8_t* destination, const std::uint8_t*,
                                       std::int32_t prefixLength, std::int32_t iface) {
  return engine_->AddRoute(destination, prefixLength, iface);
}

std::int32_t SharedStack::IPv6DelRoute(std::int32_t routeHandle) {
  return engine_->DelRoute(routeHandle);
}

std::int32_t SharedStack::SetInterfaceState(std::int32_t iface, std::int32_t up) {
  // Any nonzero value means up, negative ones included.
  return engine_->SetUp(iface, up != 0);
}

std::int32_t SharedStack::RemoveInterface(std::int32_t iface) { return engine_->Remove(iface); }

void SharedStack::UseUdpHub(datapath::UdpHub* hub) { engine_->UseUdpHub(hub); }

// The array parameter is only a pointer, so the compiler does not check that the caller supplies 8
// bytes.
std::int32_t SharedStack::JoinUdpHub(std::int32_t iface, const std::uint8_t token[8]) {
  return engine_->JoinUdpHub(iface, token);
}

bool SharedStack::Session(std::int32_t iface, SessionInfo* info) const {
  return engine_->Info(iface, info);
}

// Returned by value: the caller's list does not follow sessions added or removed later.
std::vector<SharedStack::SessionInfo> SharedStack::Sessions() const { return engine_->Sessions(); }

SharedStack::EngineStats SharedStack::Stats() const { return engine_->Stats(); }

}  // namespace v6tunnel
