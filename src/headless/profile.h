// A connection profile: an INI file with section [tunnel] holding the server, the user name
// and the password (scrambled as the saved settings keep it, or in a file of its own), and the
// loop's timings. Files readable or writable by other users are refused.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/addrtext.h"

namespace v6tunnel {

struct THeadlessProfile {
  std::string server;  // as typed into the window's Server field
  std::string username;
  std::string password;  // clear text, once loaded
  std::string passwordFile;
  bool hasPassword = false;
  double retryMin = 1;      // seconds: first delay after a failure
  double retryMax = 60;     // seconds: longest delay, and the delay after a refused sign-in
  double retryReset = 300;  // seconds: a session that lasted this long starts the delays anew
  double keepalive = 10;    // seconds between two "PING"s
  std::string transport;    // "auto" (also when empty), "6in4" or "udp"; others act as auto
  std::string datapath;     // "auto" (also when empty), "kernel" or "user"
  std::string tls;          // "auto", "required" or "off"; empty: auto, or required with a pin
  std::string tlsPin;       // the server key's SHA-256 (checked when read)
  // Router mode: the interface whose network gets the routed prefix, and DNS servers to
  // announce there.
  std::string lan;
  std::vector<IPv6Address> lanDns;
};

// Every key of section [tunnel] (one row per key: a new key gets a row, and its entry in
// v6tunnel-up(1)).
std::span<const char* const> ProfileKeys() noexcept;

// Reads the keys of section [tunnel] from an INI text; the password stays unread when it is
// kept in a file. False with a reason when a key is missing, unknown or malformed, or a line
// of the section is not "key = value".
bool ParseProfile(std::string_view text, THeadlessProfile& profile, std::string& error);

// Reads and checks the profile file and its password file. False with a reason that names the
// file at fault.
bool LoadProfile(const std::string& path, THeadlessProfile& profile, std::string& error);

// /etc/v6tunnel/profiles/<name>.conf; empty when the name is not a plain file name (letters,
// digits, "-", "_", "@", "." and not beginning with ".").
std::string ProfilePathForName(std::string_view name);

// The name a profile file goes by in the state directory: its file name without ".conf".
std::string ProfileNameOfPath(std::string_view path);

}  // namespace v6tunnel
