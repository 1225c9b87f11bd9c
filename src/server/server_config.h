// Settings of the tunnel server: section "tunnel-server" of plindor.ini, checked once at start.
#pragma once

#include <cstdint>
#include <string>

#include "util/addrtext.h"
#include "util/short_string.h"

namespace v6tunnel {

enum class TAuthMethod { Text, Radius };

struct TServerConfig {
  IPv4Value listenAddress = 0;  // network byte order; 0.0.0.0 by default
  std::uint16_t listenPort = 20200;
  TAuthMethod auth = TAuthMethod::Text;
  IPv6Address poolPrefix{};  // host bits cleared
  int poolLength = 64;
  int maxSessions = 1000;
  std::uint32_t keepAliveMs = 10000;  // the client's PING period; silence > 3 periods drops
  std::uint32_t failDelayMs = 2000;   // a refused sign-in waits this long before its answer
  std::uint32_t sendTimeoutMs = 10000;
  std::uint32_t lineTimeoutMs = 30000;  // a line, once begun, must end within this
};

// Reads "listen", "auth", "pool", "max-sessions" and "keepalive" (seconds). False, with a
// message naming the key, when a value is malformed.
bool LoadServerConfig(TServerConfig& config, std::string& error);

// "a.b.c.d:port" (port 0..65535, 0 lets the kernel choose; without ":port" 20200).
bool ParseListen(std::string_view text, IPv4Value& address, std::uint16_t& port);
// Strict dotted IPv4 text: four decimal numbers 0..255.
bool ParseDottedIPv4(std::string_view text, IPv4Value& address);
// "prefix/length" with length 1..126; host bits of the prefix are cleared.
bool ParsePool(std::string_view text, IPv6Address& prefix, int& length);

}  // namespace v6tunnel
