// Word, number, hexadecimal and address text parsers: never crash, never write outside their
// results, and every address they read comes back from its own text.
// deps: v6_util
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "util/addrtext.h"
#include "util/hextext.h"
#include "util/strstuff.h"

using namespace v6tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ShortString text(std::string_view(reinterpret_cast<const char*>(data), size));

  // An exact 16-byte heap block, so that AddressSanitizer sees any write past it.
  auto address = std::make_unique<std::uint8_t[]>(16);
  TextToIPv6(text, address.get());
  ShortString v6 = IPv6ToText(address.get());
  if (v6.size() > 39) std::abort();
  std::uint8_t back[16];
  TextToIPv6(v6, back);
  if (std::memcmp(back, address.get(), 16) != 0) std::abort();

  IPv4Value v4 = TextToIPv4(text);
  if (TextToIPv4(IPv4ToText(v4)) != v4) std::abort();

  (void)TextToInt(text);
  (void)HexToInt(text);
  (void)LowerStr(text);
  ShortString rest = text, word;
  for (int i = 0; !rest.empty(); ++i) {
    if (i > 128) std::abort();  // each call takes at least one byte
    TakeWord(rest, word);
  }
  rest = text;
  for (int i = 0; !rest.empty(); ++i) {
    if (i > 256) std::abort();
    (void)SplitAt(rest, ':');
  }
  return 0;
}
