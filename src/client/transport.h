// The IPv6-in-UDP transport agreed with our own server, read from words that other servers do
// not send: "udp=<port>" after the greeting's challenge, "token=<16 hex digits>" after the
// sign-in reply's fifth word; and the choice between it and 6in4 that the "transport" setting
// makes. Malformed words count as absent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/short_string.h"

namespace v6tunnel {

enum class TTransportSetting { tsAuto, ts6in4, tsUdp };

struct TTransportSettingRead {
  TTransportSetting setting = TTransportSetting::tsAuto;
  bool known = true;  // false: a value other than auto, 6in4 and udp, taken as auto
};
// "auto", "6in4" or "udp", ignoring ASCII case and blanks around; empty (unset) is auto.
TTransportSettingRead ParseTransportSetting(std::string_view text);
const char* TransportSettingName(TTransportSetting setting);

constexpr std::size_t kUdpTokenLen = 8;

// The port of the first word "udp=<1..65535>" after the challenge (network order is the
// caller's business); 0 when the greeting offers none.
std::uint16_t UdpOfferOf(const ShortString& greeting);
// The first word "token=<16 hex digits>" after the fifth word of a sign-in reply.
bool UdpTokenOf(const ShortString& reply, std::uint8_t token[kUdpTokenLen]);
// The reply as shown and logged: the digits of any "token=" word after the fifth replaced by
// "(hidden)", since the token lets its holder steer the session's datagrams.
ShortString WithTokenHidden(const ShortString& reply);

struct TTransportChoice {
  bool udp = false;
  std::string why;  // for the session log
};
// auto takes UDP when it is offered with a token and a NAT is between (the server saw an
// address that is not this host's); udp takes it whenever offered; 6in4 never.
TTransportChoice ChooseTransport(TTransportSetting setting, std::uint16_t offeredPort,
                                 bool haveToken, bool natBetween);

}  // namespace v6tunnel
