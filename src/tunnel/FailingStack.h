// A stack that has no interfaces: every call returns its failure result and changes nothing.
// Stack() uses it until a working backend is selected, so no tunnel ever looks built.
#pragma once

#include "tunnel/WinsockExt.h"

namespace v6tunnel {

class FailingStack final : public WinsockExt {
 public:
  // -1 for every call whose failure is a negative result; 0 for IPv6AddRoute and IPv6DelRoute.
  static constexpr std::int32_t kFailed = -1;

  std::int32_t AddInterface(const std::uint8_t* countedName, std::int32_t a16,
                            std::int32_t a32) override;
  // Leaves every out-value untouched.
  std::int32_t GetInterfaceSettings(std::int32_t iface, std::int32_t* scratch1,
                                    std::int32_t* scratch2, std::int32_t* scratch3,
                                    std::int32_t* mtu) override;
  std::int32_t SetInterfaceSettings(std::int32_t iface, std::int32_t a0, std::int32_t aMinus1,
                                    std::int32_t a0b, std::int32_t mtu) override;
  std::int32_t SetInterfaceForwarding(std::int32_t iface, std::int32_t on) override;
  std::int32_t SetV4Tunnel(std::int32_t iface, std::uint32_t localV4,
                           std::uint32_t remoteV4) override;
  std::int32_t SetInterfaceIp6(std::int32_t iface, const std::uint8_t* localV6,
                               std::int32_t prefixLength, const std::uint8_t* remoteV6,
                               std::int32_t a0) override;
  std::int32_t IPv6AddRoute(const std::uint8_t* destination, const std::uint8_t* nextHop,
                            std::int32_t a0, std::int32_t iface) override;
  std::int32_t IPv6DelRoute(std::int32_t routeHandle) override;
  std::int32_t SetInterfaceState(std::int32_t iface, std::int32_t up) override;
  std::int32_t RemoveInterface(std::int32_t iface) override;
};

}  // namespace v6tunnel
