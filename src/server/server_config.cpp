#include "server/server_config.h"

#include <charconv>

#include "config/plinmisc.h"

namespace v6tunnel {

namespace {

bool ParseNumber(std::string_view text, long min, long max, long& value) {
  if (text.empty() || text.size() > 9) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= min && value <= max;
}

std::string Setting(const char* key, const char* fallback) {
  return std::string(ReadConfigString("tunnel-server", key, fallback).view());
}

}  // namespace

bool ParseDottedIPv4(std::string_view text, IPv4Value& address) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    long v;
    if (!ParseNumber(text.substr(0, dot), 0, 255, v) || dot > 3) return false;
    bytes[i] = static_cast<std::uint8_t>(v);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (!text.empty()) return false;
  // Network byte order: the first number is the byte at the lowest address.
  address = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t(bytes[3]) << 24);
  return true;
}

bool ParseListen(std::string_view text, IPv4Value& address, std::uint16_t& port) {
  std::size_t colon = text.find(':');
  long p = 20200;
  if (colon != std::string_view::npos && !ParseNumber(text.substr(colon + 1), 0, 65535, p))
    return false;
  if (!ParseDottedIPv4(text.substr(0, colon), address)) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

bool ParsePool(std::string_view text, IPv6Address& prefix, int& length) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  long len;
  if (!ParseNumber(text.substr(slash + 1), 1, 126, len)) return false;
  std::string_view addr = text.substr(0, slash);
  // The address parser never fails, so the text is checked here: hex digits and colons, one
  // "::" at most, at least one colon.
  if (addr.empty() || addr.size() > 39 || addr.find(':') == std::string_view::npos) return false;
  for (char c : addr) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':') return false;
  }
  std::size_t dbl = addr.find("::");
  if (dbl != std::string_view::npos && addr.find("::", dbl + 1) != std::string_view::npos)
    return false;
  TextToIPv6(ShortString(addr), prefix.bytes);
  for (int bit = static_cast<int>(len); bit < 128; ++bit)
    prefix.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  length = static_cast<int>(len);
  return true;
}

bool LoadServerConfig(TServerConfig& config, std::string& error) {
  std::string listen = Setting("listen", "0.0.0.0:20200");
  if (!ParseListen(listen, config.listenAddress, config.listenPort)) {
    error = "\"listen\" must be an IPv4 address and port, such as 0.0.0.0:20200, not \"" + listen +
            "\"";
    return false;
  }
  std::string auth = Setting("auth", "text");
  if (auth == "text") {
    config.auth = TAuthMethod::Text;
  } else if (auth == "radius") {
    config.auth = TAuthMethod::Radius;
  } else {
    error = "\"auth\" must be text or radius, not \"" + auth + "\"";
    return false;
  }
  std::string pool = Setting("pool", "fd00:6:7::/64");
  if (!ParsePool(pool, config.poolPrefix, config.poolLength)) {
    error = "\"pool\" must be an IPv6 prefix of length 1 to 126, such as fd00:6:7::/64, not \"" +
            pool + "\"";
    return false;
  }
  long n;
  std::string max = Setting("max-sessions", "1000");
  if (!ParseNumber(max, 1, 100000, n)) {
    error = "\"max-sessions\" must be a number from 1 to 100000, not \"" + max + "\"";
    return false;
  }
  config.maxSessions = static_cast<int>(n);
  std::string keepAlive = Setting("keepalive", "10");
  if (!ParseNumber(keepAlive, 1, 3600, n)) {
    error = "\"keepalive\" must be a number of seconds from 1 to 3600, not \"" + keepAlive + "\"";
    return false;
  }
  config.keepAliveMs = static_cast<std::uint32_t>(n) * 1000;
  return true;
}

}  // namespace v6tunnel
