// The server's [tunnel-server] settings: the input is "key=value" lines; every value either
// parses within its range or is refused with a message naming its key. The same bytes as a
// whole plindor.ini: its review names file and line of every finding.
// deps: v6_server
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "server/server_config.h"
#include "server/settings_check.h"

using namespace v6tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos)
      values.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  TServerConfig config;
  std::string error;
  bool ok = ParseServerConfig(
      [&](const char* key, const char* fallback) {
        auto it = values.find(std::string_view(key));
        return it == values.end() ? std::string(fallback) : it->second;
      },
      config, error);
  if (ok != error.empty()) std::abort();
  if (ok) {
    if (config.poolLength < 1 || config.poolLength > 126) std::abort();
    if (config.maxSessions < 1 || config.maxPerSource < 1 || config.maxUnauthenticated < 1 ||
        config.maxAuthWaits < 1)
      std::abort();
    if (config.failDelayMaxMs < config.failDelayMs || config.keepAliveMs == 0) std::abort();
    for (int bit = config.poolLength; bit < 128; ++bit)
      if (config.poolPrefix.bytes[bit / 8] & (0x80 >> (bit % 8))) std::abort();
  } else if (error.find('"') == std::string::npos) {
    std::abort();  // the message names the key
  }
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  for (const std::string& finding : ReviewSettingsText(whole, "p"))
    if (finding.rfind("p:", 0) != 0 || finding.size() < 5) std::abort();
  // The single values on their own as well.
  IPv4Value address;
  std::uint16_t port;
  ParseListen(std::string_view(reinterpret_cast<const char*>(data), size), address, port);
  IPv6Address prefix;
  int length;
  if (ParsePool(std::string_view(reinterpret_cast<const char*>(data), size), prefix, length) &&
      (length < 1 || length > 126))
    std::abort();
  return 0;
}
