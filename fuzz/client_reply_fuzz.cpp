// The client's reading of the server's greeting and sign-in reply: the challenge of any
// greeting, the addresses of any "+OK" reply and the tunnel text built from them never crash,
// never overrun, and the challenge is a word of the greeting.
// deps: v6_session
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/sign_in.h"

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
  return 0;
}
