// The client's reading of the server's greeting and sign-in reply: the challenge of any
// greeting, the addresses of any "+OK" reply and the tunnel text built from them never crash,
// never overrun, and the challenge is a word of the greeting. The UDP offer and token of any
// line read as well-formed or not at all, and the token never survives where a reply is shown.
// deps: v6_session
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/sign_in.h"
#include "client/transport.h"

using namespace v6tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ShortString line(std::string_view(reinterpret_cast<const char*>(data), size));
  ShortString challenge = ChallengeOf(line);
  if (challenge.size() > line.size()) std::abort();
  if (!challenge.empty() && line.view().find(challenge.view()) == std::string_view::npos)
    std::abort();
  for (char c : challenge.view())
    if (c == ' ') std::abort();
  TTunnelAddresses a = ParseTunnelReply(line);
  ShortString text = TunnelText(a.localV6, a.remoteV6);
  if (text.view().substr(0, 8) != "Tunnel: ") std::abort();
  ShortString signIn = SignInLine("user", "password", challenge, 0x5A);
  if (signIn.view().substr(0, 12) != "tunnel user ") std::abort();
  const std::uint16_t port = UdpOfferOf(line);
  if (port != 0 && line.view().find("udp=") == std::string_view::npos) std::abort();
  std::uint8_t token[kUdpTokenLen] = {};
  if (UdpTokenOf(line, token)) {
    std::uint8_t again[kUdpTokenLen] = {};
    const ShortString shown = WithTokenHidden(line);
    if (UdpTokenOf(shown, again)) std::abort();
  }
  return 0;
}
