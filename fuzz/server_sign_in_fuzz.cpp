// The server's reading of a client's sign-in line and its log-safe form of the user name:
// never crash; a parsed line gives a non-empty name and a 16-byte response; the log-safe text
// keeps the length and holds no control byte, no C1 byte and no malformed UTF-8.
// deps: v6_server
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/sign_in_line.h"

using namespace v6tunnel;

namespace {

// True when `t` is well-formed UTF-8 without controls (C0, DEL, C1).
bool CleanUtf8(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    auto b = static_cast<std::uint8_t>(t[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || b > 0xF4 || i + len > t.size()) return false;
    std::uint32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<std::uint8_t>(t[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ShortString line(std::string_view(reinterpret_cast<const char*>(data), size));
  TSignIn in;
  if (ParseSignIn(line, in)) {
    if (in.user.empty() || in.response.size() != 16) std::abort();
  }
  ShortString safe = LogSafe(line);
  if (safe.size() != line.size() || !CleanUtf8(safe.view())) std::abort();
  if (LogSafe(safe).view() != safe.view()) std::abort();  // already safe text stays as it is
  return 0;
}
