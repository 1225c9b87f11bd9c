// The routed prefix's outside inputs: a sign-in reply's words, an Access-Accept's attributes
// and a router solicitation from the LAN. A prefix read back is well-formed (length 1..128,
// no bits past it), its text reads back as itself, and one judged sound is /64 or shorter.
// deps: v6_session v6_auth v6_headless
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/radprefix.h"
#include "client/routed_prefix.h"
#include "headless/router_advert.h"

using namespace v6tunnel;

namespace {

bool Clean(const std::uint8_t* prefix, int length) {
  for (int bit = length; bit < 128; ++bit)
    if (prefix[bit / 8] & (0x80 >> (bit % 8))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ShortString reply(bytes.substr(0, 255));
  TRoutedPrefix p;
  if (RoutedPrefixOf(reply, p)) {
    if (p.length < 1 || p.length > 128 || !Clean(p.prefix.bytes, p.length)) std::abort();
    // Texts with a dotted tail (the first 96 bits zero) are not words of the offer.
    TRoutedPrefix again;
    const std::string text = p.Text();
    if (text.find('.') == std::string::npos &&
        (!RoutedPrefixOf(ShortString("+OK a b c d prefix=" + text), again) ||
         again.length != p.length || !(again.prefix == p.prefix)))
      std::abort();
    IPv6Address none{};
    if (JudgeRoutedPrefix(p, none, none).empty() && p.length > 64) std::abort();
  }
  (void)PrefixOfferOf(reply);
  if (AskForPrefix(reply).size() < reply.size()) std::abort();

  RadiusPacket packet{};
  const std::size_t n = std::min(size, sizeof packet.Data);
  std::memcpy(packet.Data, data, n);
  packet.Length = static_cast<std::int32_t>(n);
  TRadiusPrefix r;
  if (RadiusRoutedPrefix(packet, r) && (r.length > 128 || !Clean(r.prefix, r.length))) std::abort();

  std::uint8_t from[16] = {};
  if (size >= 16) std::memcpy(from, data, 16);
  (void)ValidRouterSolicitation(data, size, from);
  return 0;
}
