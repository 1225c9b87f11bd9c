// The registry hive reader: never crashes, and whatever it reads survives writing and reading
// back unchanged.
// deps: v6_platform
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry.h"

using namespace v6tunnel::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RegHive hive, again;
  std::string error;
  if (!ParseHive(text, &hive, &error)) {
    if (error.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  std::string out = FormatHive(hive);
  if (!ParseHive(out, &again, &error)) std::abort();
  if (FormatHive(again) != out) std::abort();
  return 0;
}
