// What TLS reads from outside: the "tls" and "tls-pin" settings and the greeting's offer never
// crash, and a pin that reads writes back as itself; a UDP frame verifies as a keyed
// keep-alive only when it is exactly the one its key, token and counter build.
// deps: v6_session v6_datapath
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/tls_policy.h"
#include "datapath/keyed_keepalive.h"

using namespace v6tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  const TTlsPolicy policy = ParseTlsPolicy(
      text.substr(0, cut), cut == std::string_view::npos ? "" : text.substr(cut + 1));
  if (policy.havePin && policy.badPin) std::abort();
  TTlsPin pin{}, again{};
  if (ParseTlsPin(text, pin) && (!ParseTlsPin(TlsPinText(pin), again) || again != pin))
    std::abort();
  TlsOfferOf(ShortString(text));
  const std::uint8_t key[datapath::kKeepAliveKeyLen] = {1, 2, 3};
  std::uint64_t counter = 0;
  if (datapath::CheckKeyedKeepAlive(data, size, key, &counter)) {
    std::uint8_t built[datapath::kKeyedKeepAliveLen];
    datapath::BuildKeyedKeepAlive(data, key, counter, built);
    if (std::memcmp(built, data, sizeof built) != 0) std::abort();
  }
  return 0;
}
