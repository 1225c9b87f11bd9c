// The running client's state, kept in a small "key=value" text file that the status command
// reads: written whole to a temporary file and renamed over the old one, so a reader always
// sees one complete state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace v6tunnel {

struct TTunnelState {
  std::string state;  // "connecting", "up", "waiting", "stopped"
  long pid = 0;
  std::string server, username;
  std::string localV4, remoteV4, localV6, remoteV6, interfaceName;
  std::string transport;   // while up: "6in4" or "UDP port <n>"
  std::string lan;         // router mode while up: "<prefix>/64 on <interface>"
  std::int64_t since = 0;  // seconds since 1970 UTC when `state` began
  std::uint64_t packetsSent = 0, packetsReceived = 0, bytesSent = 0, bytesReceived = 0;
  std::uint64_t packetsDropped = 0;
  std::string lastError;
  std::int64_t lastErrorAt = 0;
  std::int64_t nextAttempt = 0;  // seconds since 1970 UTC, while waiting
  std::int64_t updated = 0;
};

// One value per line; bytes below 32 (and 127) in texts become "?", so every value stays on
// its line.
std::string FormatState(const TTunnelState& state);
// Unknown keys are skipped; false when the text holds no state.
bool ParseState(std::string_view text, TTunnelState& state);

// <base>/v6tunnel/<name>.state
std::string StateFilePath(std::string_view baseDirectory, std::string_view name);
// Creates the directory when missing (mode 0755) and replaces the file atomically (mode 0600:
// the status command runs as the same user, or root).
bool WriteStateFile(const std::string& path, const TTunnelState& state);
// The same for any text: a temporary file (mode 0600) renamed over the old one.
bool WriteFileAtomically(const std::string& path, const std::string& text);
bool ReadStateFile(const std::string& path, TTunnelState& state);

// What the status command prints; `running` says whether the writer is still alive, `now` is
// the time of the report (seconds since 1970 UTC).
std::string StatusReport(const TTunnelState& state, bool running, std::int64_t now);

// "2026-12-15 10:00:00 UTC"
std::string UtcText(std::int64_t secondsSince1970);

}  // namespace v6tunnel
