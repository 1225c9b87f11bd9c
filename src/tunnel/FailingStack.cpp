/*
 * Answers each stack call with a constant and ignores the arguments, so it holds no state and its
 * calls may come in any order.
 */
#include "tunnel/FailingStack.h"

namespace v6tunnel {

std::int32_t FailingStack::AddInterface(const std::uint8_t*, std::int32_t, std::int32_t) {
  return kFailed;
}
std::int32_t FailingStack::GetInterfaceSettings(std::int32_t, std::int32_t*, std::int32_t*,
                                                std::int32_t*, std::int32_t*) {
  return kFailed;
}
std::int32_t FailingStack::SetInterfaceSettings(std::int32_t, std::int32_t, std::int32_t,
                                                std::int32_t, std::int32_t) {
  return kFailed;
}
std::int32_t FailingStack::SetInterfaceForwarding(std::int32_t, std::int32_t) { return kFailed; }
std::int32_t FailingStack::SetV4Tunnel(std::int32_t, std::uint32_t, std::uint32_t) {
  return kFailed;
}
std::int32_t FailingStack::SetInterfaceIp6(std::int32_t, const std::uint8_t*, std::int32_t,
                                           const std::uint8_t*, std::int32_t) {
  return kFailed;
}
// A route call yields a handle, with 0 meaning no route. Returning kFailed here would give a
// caller that tests for 0 a value that looks like a handle.
std::int32_t FailingStack::IPv6AddRoute(const std::uint8_t*, const std::uint8_t*, std::int32_t,
                                        std::int32_t) {
  return 0;
}
// LinuxStack returns 1 for a removed route, so 0 tells the caller that nothing was removed.
std::int32_t FailingStack::IPv6DelRoute(std::int32_t) { return 0; }
std::int32_t FailingStack::SetInterfaceState(std::int32_t, std::int32_t) { return kFailed; }
std::int32_t FailingStack::RemoveInterface(std::int32_t) { return kFailed; }

}  // namespace v6tunnel
