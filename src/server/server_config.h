// Settings of the tunnel server: section "tunnel-server" of plindor.ini, checked once at start.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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
  // Routed prefixes for the users' networks: each user may get one prefixLength block of
  // prefixPool (none offered while prefixPoolLength is 0).
  IPv6Address prefixPool{};
  int prefixPoolLength = 0;
  int prefixLength = 64;
  int maxSessions = 1000;
  std::uint32_t keepAliveMs = 10000;  // the client's PING period; silence > 3 periods drops
  std::uint32_t failDelayMs = 2000;   // a refused sign-in waits this long before its answer
  std::uint32_t sendTimeoutMs = 10000;
  std::uint32_t lineTimeoutMs = 30000;  // a line, once begun, must end within this
  // Hostile clients: connections not yet signed in, per source address, per IPv4 /24 and in
  // all (when all places are taken the longest idle one of the most crowded /24 gives way),
  // and how long one may wait for its next line; the waits after failed sign-ins (doubling
  // from failDelayMs, up to failDelayMaxMs for one address guessing one name and up to
  // failDelayNameMs for one name from anywhere or one address for any name; forgotten after
  // failForgetMs without a failure); sign-ins waiting on the authentication method at once,
  // and the longest one may queue before new ones are told to try again later.
  int maxPerSource = 8;
  int maxPerNetwork = 32;
  int maxUnauthenticated = 256;
  std::uint32_t signInTimeoutMs = 10000;
  std::uint32_t failDelayMaxMs = 60000;
  std::uint32_t failDelayNameMs = 4000;
  std::uint32_t failForgetMs = 600000;
  int maxAuthWaits = 256;
  std::uint32_t authQueueMs = 5000;
  // The IPv6-in-UDP transport offered beside 6in4: its port (host order; 0: the listen port).
  bool udp = true;
  std::uint16_t udpPort = 0;
  // The account the server runs as after binding its port, when started as root; "root"
  // keeps root. Empty: "v6tunnel" when that account exists, else "nobody".
  std::string runAs;
  // TLS for the control channel: the certificate chain and its key (PEM files; relative
  // paths are beside plindor.ini). Both empty: none is offered.
  std::string tlsCertificate, tlsKey;
};

// Every key of section [tunnel-server] the server reads (one row per key: a new key gets a
// row here, and its entry in v6tunneld(8)).
std::span<const char* const> TunnelServerKeys() noexcept;

// One value of section [tunnel-server], or `fallback` when the key is missing.
using TSettingReader = std::function<std::string(const char* key, const char* fallback)>;

// Reads "listen", "auth", "pool", "max-sessions", "keepalive" (seconds), "max-per-source",
// "max-per-network", "max-unauthenticated", "sign-in-timeout", "fail-delay", "fail-delay-max",
// "fail-delay-name", "fail-forget" (seconds), "max-auth-waits", "auth-queue" (seconds), "udp",
// "user", "prefix-pool", "prefix-length", "tls-certificate" and "tls-key". False, with a message
// naming the key, when a value is malformed.
bool ParseServerConfig(const TSettingReader& setting, TServerConfig& config, std::string& error);
// The same over plindor.ini.
bool LoadServerConfig(TServerConfig& config, std::string& error);

// "a.b.c.d:port" (port 0..65535, 0 lets the kernel choose; without ":port" 20200).
bool ParseListen(std::string_view text, IPv4Value& address, std::uint16_t& port);
// "udp": on, yes or true (the listen port), off, no, false or 0 (none), or a port 1..65535;
// words ignore case. Port 0 stands for the listen port.
bool ParseUdp(std::string_view text, bool& on, std::uint16_t& port);
// Strict dotted IPv4 text: four decimal numbers 0..255.
bool ParseDottedIPv4(std::string_view text, IPv4Value& address);
// "prefix/length" with length 1..126; host bits of the prefix are cleared.
bool ParsePool(std::string_view text, IPv6Address& prefix, int& length);

}  // namespace v6tunnel
