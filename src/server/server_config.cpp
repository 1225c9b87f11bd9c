/*
 * Reads the server's settings as text through a reader function, checks them and stores them in
 * TServerConfig in the units the server uses. ParseServerConfig goes through the keys in a fixed
 * order, because some defaults and limits derive from values read earlier. It stops at the first
 * bad value with a message, leaving the config partly filled. The small parsers below it accept a
 * text only as a whole, and LoadServerConfig runs the same checks over the ini file.
 */
#include "server/server_config.h"

#include <algorithm>
#include <charconv>

#include "config/plinmisc.h"

namespace v6tunnel {

namespace {

// Also lists keys that ParseServerConfig does not read, such as "status", "stack" and "datapath".
constexpr const char* kTunnelServerKeys[] = {
    "listen",
    "auth",
    "pool",
    "max-sessions",
    "keepalive",
    "max-per-source",
    "max-per-network",
    "max-unauthenticated",
    "sign-in-timeout",
    "fail-delay",
    "fail-delay-max",
    "fail-delay-name",
    "fail-forget",
    "max-auth-waits",
    "auth-queue",
    "udp",
    "user",
    "status",
    "stack",
    "datapath",
    "prefix-pool",
    "prefix-length",
    "tls-certificate",
    "tls-key",
};

// Nine characters at most keep the number within 32 bits. The end check refuses trailing text, so
// "10s" fails rather than giving 10. When the range check fails, value has already been
// overwritten.
bool ParseNumber(std::string_view text, long min, long max, long& value) {
  if (text.empty() || text.size() > 9) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= min && value <= max;
}

// A whole number of `key` within [min, max]; false with the message otherwise.
bool NumberSetting(const TSettingReader& setting, const char* key, const char* fallback, long min,
                   long max, const char* unit, long& value, std::string& error) {
  // The fallback is text as well and passes the same range check as a configured value.
  std::string text = setting(key, fallback);
  if (ParseNumber(text, min, max, value)) return true;
  error = "\"" + std::string(key) + "\" must be a number " + unit + "from " + std::to_string(min) +
          " to " + std::to_string(max) + ", not \"" + text + "\"";
  return false;
}

// Two prefixes overlap exactly when they agree in all bits of the shorter one: fd00:6::/32 and
// fd00:6:7::/64 are compared over 32 bits and overlap.
bool Overlap(const IPv6Address& a, int aLength, const IPv6Address& b, int bLength) {
  const int bits = std::min(aLength, bLength);
  for (int bit = 0; bit < bits; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((a.bytes[bit / 8] & mask) != (b.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// "prefix-pool" (none by default) and "prefix-length" (48..64, at least the pool's length).
bool ParsePrefixPool(const TSettingReader& setting, TServerConfig& config, std::string& error) {
  long n;
  // Comes before the pool, whose length is checked against it, and is checked even when no pool is
  // set.
  if (!NumberSetting(setting, "prefix-length", "64", 48, 64, "", n, error)) return false;
  config.prefixLength = static_cast<int>(n);
  // Stays 0 on every early return, so a prefix that was parsed but refused is not marked as
  // offered.
  config.prefixPoolLength = 0;
  std::string text = setting("prefix-pool", "");
  if (text.empty()) return true;
  int length = 0;
  if (!ParsePool(text, config.prefixPool, length) || length > config.prefixLength) {
    error = "\"prefix-pool\" must be an IPv6 prefix no longer than prefix-length (" +
            std::to_string(config.prefixLength) + "), such as 2001:db8:100::/48, not \"" + text +
            "\"";
    return false;
  }
  // What clients take for a network of hosts: global unicast or unique local.
  const std::uint8_t first = config.prefixPool.bytes[0];
  // The length conditions matter as much as the bits: a prefix shorter than /3 or /7 would reach
  // outside its range. For 2001:db8:100::/48 the first byte is 0x20, and its top three bits match.
  if (!(length >= 3 && (first & 0xE0) == 0x20) && !(length >= 7 && (first & 0xFE) == 0xFC)) {
    error =
        "\"prefix-pool\" must be global unicast (2000::/3) or unique local (fc00::/7), not " + text;
    return false;
  }
  // Uses the address pool, so "pool" must have been parsed before this runs.
  if (Overlap(config.prefixPool, length, config.poolPrefix, config.poolLength)) {
    error = "\"prefix-pool\" " + text + " overlaps \"pool\"";
    return false;
  }
  config.prefixPoolLength = length;
  return true;
}

// The address ranges no pool may touch: what the pool would hand out could not be routed.
const char* UnroutablePool(const IPv6Address& prefix, int length) {
  // Two bytes describe each range because its remaining bits are zero. Length 127 covers both ::
  // and ::1.
  static constexpr struct {
    std::uint8_t first, second;
    int length;
    const char* what;
  } kRanges[] = {
      {0xff, 0x00, 8, "multicast"},
      {0xfe, 0x80, 10, "link-local"},
      {0x00, 0x00, 127, "unspecified and loopback"},
  };
  for (const auto& r : kRanges) {
    // Comparing over the shorter length also catches a pool that contains a range: fe00::/8 agrees
    // with fe80::/10 in its first 8 bits and is refused as link-local.
    const int bits = std::min(length, r.length);
    IPv6Address range{};
    range.bytes[0] = r.first;
    range.bytes[1] = r.second;
    bool same = true;
    for (int bit = 0; bit < bits && same; ++bit) {
      const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
      same = (prefix.bytes[bit / 8] & mask) == (range.bytes[bit / 8] & mask);
    }
    if (same) return r.what;
  }
  return nullptr;
}

}  // namespace

std::span<const char* const> TunnelServerKeys() noexcept { return kTunnelServerKeys; }

bool ParseDottedIPv4(std::string_view text, IPv4Value& address) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    // The last number has no dot after it and takes all the remaining text, so a fifth number or
    // trailing characters make it fail.
    std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    long v;
    // At most three characters per number; a leading zero is allowed and still read as decimal, so
    // "010" is 10.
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
  // Stays in force when there is no colon; a colon with nothing after it is refused.
  long p = 20200;
  if (colon != std::string_view::npos && !ParseNumber(text.substr(colon + 1), 0, 65535, p))
    return false;
  if (!ParseDottedIPv4(text.substr(0, colon), address)) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

bool ParseUdp(std::string_view text, bool& on, std::uint16_t& port) {
  std::string word(text);
  // Lowers A-Z by hand, so the result does not depend on the locale.
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "on" || word == "yes" || word == "true") {
    on = true;
    port = 0;
    return true;
  }
  // "0" is taken here as off, which is why the port range below starts at 1.
  if (word == "off" || word == "no" || word == "false" || word == "0") {
    on = false;
    port = 0;
    return true;
  }
  long p;
  if (!ParseNumber(word, 1, 65535, p)) return false;
  on = true;
  port = static_cast<std::uint16_t>(p);
  return true;
}

// The outputs are written only after every check has passed, so a refused text leaves them as they
// were.
bool ParsePool(std::string_view text, IPv6Address& prefix, int& length) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  long len;
  if (!ParseNumber(text.substr(slash + 1), 1, 126, len)) return false;
  // The longest address text is eight groups of four digits with seven colons, 39 characters.
  std::string_view addr = text.substr(0, slash);
  // The address parser never fails, so the text is checked here: hex digits and colons, one
  // "::" at most, at least one colon.
  if (addr.empty() || addr.size() > 39 || addr.find(':') == std::string_view::npos) return false;
  for (char c : addr) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':') return false;
  }
  // The second search starts one character on, so ":::" counts as two and is refused.
  std::size_t dbl = addr.find("::");
  if (dbl != std::string_view::npos && addr.find("::", dbl + 1) != std::string_view::npos)
    return false;
  TextToIPv6(ShortString(addr), prefix.bytes);
  // Clears the bits from len on. For /62 the first two cleared are the lowest of byte 7, which
  // keeps its upper six, and bytes 8 to 15 become zero.
  for (int bit = static_cast<int>(len); bit < 128; ++bit)
    prefix.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  length = static_cast<int>(len);
  return true;
}

// The defaults are passed as text to the reader, so a missing key takes the same path as a
// configured one.
bool ParseServerConfig(const TSettingReader& setting, TServerConfig& config, std::string& error) {
  std::string listen = setting("listen", "0.0.0.0:20200");
  if (!ParseListen(listen, config.listenAddress, config.listenPort)) {
    error = "\"listen\" must be an IPv4 address and port, such as 0.0.0.0:20200, not \"" + listen +
            "\"";
    return false;
  }
  std::string auth = setting("auth", "text");
  if (auth == "text") {
    config.auth = TAuthMethod::Text;
  } else if (auth == "radius") {
    config.auth = TAuthMethod::Radius;
  } else {
    error = "\"auth\" must be text or radius, not \"" + auth + "\"";
    return false;
  }
  std::string pool = setting("pool", "fd00:6:7::/64");
  if (!ParsePool(pool, config.poolPrefix, config.poolLength)) {
    error = "\"pool\" must be an IPv6 prefix of length 1 to 126, such as fd00:6:7::/64, not \"" +
            pool + "\"";
    return false;
  }
  // Runs on the prefix with its host bits already cleared and names the range it touches.
  if (const char* why = UnroutablePool(config.poolPrefix, config.poolLength)) {
    error = "\"pool\" must be a prefix that can be routed to users, not " + pool + " (" + why +
            "); a unique local prefix such as fd00:6:7::/64 serves";
    return false;
  }
  long n;
  // Has to follow the checks of "pool", against which it tests for overlap.
  if (!ParsePrefixPool(setting, config, error)) return false;
  if (!NumberSetting(setting, "max-sessions", "1000", 1, 100000, "", n, error)) return false;
  config.maxSessions = static_cast<int>(n);
  if (!NumberSetting(setting, "keepalive", "10", 1, 3600, "of seconds ", n, error)) return false;
  // The largest period, 3600 seconds, is 3,600,000 ms, well within 32 bits.
  config.keepAliveMs = static_cast<std::uint32_t>(n) * 1000;
  if (!NumberSetting(setting, "max-per-source", "8", 1, 100000, "", n, error)) return false;
  config.maxPerSource = static_cast<int>(n);
  if (!NumberSetting(setting, "max-per-network", "32", 1, 100000, "", n, error)) return false;
  config.maxPerNetwork = static_cast<int>(n);
  // By default a quarter of the sessions, at least 256 and at most 4096 (never more than the
  // sessions), may be still signing in.
  std::string total =
      std::to_string(std::min(config.maxSessions, std::clamp(config.maxSessions / 4, 256, 4096)));
  // The default follows from max-sessions: 1000 gives 256 (a quarter is 250), 100 gives 100 and
  // 20000 gives 4096. A configured value is held only to the range 1 to 100000.
  if (!NumberSetting(setting, "max-unauthenticated", total.c_str(), 1, 100000, "", n, error))
    return false;
  config.maxUnauthenticated = static_cast<int>(n);
  if (!NumberSetting(setting, "sign-in-timeout", "10", 1, 3600, "of seconds ", n, error))
    return false;
  config.signInTimeoutMs = static_cast<std::uint32_t>(n) * 1000;
  if (!NumberSetting(setting, "fail-delay", "2", 0, 3600, "of seconds ", n, error)) return false;
  config.failDelayMs = static_cast<std::uint32_t>(n) * 1000;
  if (!NumberSetting(setting, "fail-delay-max", "60", 0, 86400, "of seconds ", n, error))
    return false;
  // A maximum below the first delay is raised to it rather than refused: fail-delay 10 with
  // fail-delay-max 5 gives 10000 ms.
  config.failDelayMaxMs = static_cast<std::uint32_t>(std::max<long>(n * 1000, config.failDelayMs));
  if (!NumberSetting(setting, "fail-delay-name", "4", 0, 3600, "of seconds ", n, error))
    return false;
  // std::clamp needs its lower bound not above the upper one, which the line for failDelayMaxMs
  // has ensured. With delays of 2 and 60 seconds, a value of 1 becomes 2000 ms and 4 stays 4000
  // ms.
  config.failDelayNameMs =
      std::clamp(static_cast<std::uint32_t>(n) * 1000, config.failDelayMs, config.failDelayMaxMs);
  if (!NumberSetting(setting, "fail-forget", "600", 1, 604800, "of seconds ", n, error))
    return false;
  // The longest time, 604800 seconds (a week), is 604,800,000 ms and still fits in 32 bits.
  config.failForgetMs = static_cast<std::uint32_t>(n) * 1000;
  // By default every connection still signing in may wait on authentication at once, so this needs
  // maxUnauthenticated to be set already.
  std::string waits = std::to_string(config.maxUnauthenticated);
  if (!NumberSetting(setting, "max-auth-waits", waits.c_str(), 1, 100000, "", n, error))
    return false;
  config.maxAuthWaits = static_cast<int>(n);
  if (!NumberSetting(setting, "auth-queue", "5", 1, 3600, "of seconds ", n, error)) return false;
  config.authQueueMs = static_cast<std::uint32_t>(n) * 1000;
  std::string udp = setting("udp", "on");
  if (!ParseUdp(udp, config.udp, config.udpPort)) {
    error = "\"udp\" must be on, off or a port from 1 to 65535, not \"" + udp + "\"";
    return false;
  }
  config.runAs = setting("user", "");
  // An empty name skips the loop and is accepted; the length limit of 32 is tested inside it,
  // since a name that is too long has characters to visit.
  for (char c : config.runAs) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok || config.runAs.size() > 32) {
      error = "\"user\" must be an account name, not \"" + config.runAs + "\"";
      return false;
    }
  }
  config.tlsCertificate = setting("tls-certificate", "");
  config.tlsKey = setting("tls-key", "");
  // True when exactly one of the two is empty. The files themselves are not opened here.
  if (config.tlsCertificate.empty() != config.tlsKey.empty()) {
    error = "\"tls-certificate\" and \"tls-key\" go together: set both or neither";
    return false;
  }
  return true;
}

bool LoadServerConfig(TServerConfig& config, std::string& error) {
  return ParseServerConfig(
      [](const char* key, const char* fallback) {
        // Copies the text into a string of its own, so the returned value does not depend on what
        // the view points to.
        return std::string(ReadConfigString("tunnel-server", key, fallback).view());
      },
      config, error);
}

}  // namespace v6tunnel
