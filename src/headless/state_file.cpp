/*
 * Turns a tunnel's state into "key=value" text and back, and prints it for people. One table,
 * kFields, drives both FormatState and ParseState, so a key is written and read by the same row.
 * WriteStateFile formats the state and replaces the file through a temporary one; ReadStateFile
 * reads to the end and parses. StatusReport works on a parsed state and on what its caller knows
 * of the writer and the time.
 */
#include "headless/state_file.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "platform/datafile.h"
#include "platform/files.h"
#include "platform/service.h"

namespace v6tunnel {
namespace {

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The unsigned copy keeps bytes from 128 up, such as those of UTF-8 text, from comparing as
    // negative and being replaced.
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) c = '?';
  }
  return out;
}

// Digits are read up to the first other character: text without a number gives 0, and a value too
// large gives the type's limit. A damaged number therefore does not make ParseState fail.
std::uint64_t ToU64(const std::string& v) { return std::strtoull(v.c_str(), nullptr, 10); }
std::int64_t ToI64(const std::string& v) { return std::strtoll(v.c_str(), nullptr, 10); }

// Shows the two largest units, rounded down: 90 gives "1min 30s", 3725 gives "1h 2min". A negative
// span, as after the clock was set back, counts as 0.
std::string Duration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[48];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%lldmin %llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldh %lldmin", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  }
  return buf;
}

// Every field with its key, in file order.
struct Field {
  const char* key;
  // Each row of kFields sets one of these three pointers, and that choice also selects the
  // conversion.
  std::string TTunnelState::*text = nullptr;
  std::uint64_t TTunnelState::*count = nullptr;
  std::int64_t TTunnelState::*time = nullptr;
};
// A new field needs its member and one row here. The pid has no row, being a long, and is handled
// by name in both directions.
const Field kFields[] = {
    {"state", &TTunnelState::state},
    {"server", &TTunnelState::server},
    {"username", &TTunnelState::username},
    {"local-v4", &TTunnelState::localV4},
    {"remote-v4", &TTunnelState::remoteV4},
    {"local-v6", &TTunnelState::localV6},
    {"remote-v6", &TTunnelState::remoteV6},
    {"interface", &TTunnelState::interfaceName},
    {"transport", &TTunnelState::transport},
    {"lan", &TTunnelState::lan},
    {"since", nullptr, nullptr, &TTunnelState::since},
    {"packets-sent", nullptr, &TTunnelState::packetsSent},
    {"packets-received", nullptr, &TTunnelState::packetsReceived},
    {"packets-dropped", nullptr, &TTunnelState::packetsDropped},
    {"bytes-sent", nullptr, &TTunnelState::bytesSent},
    {"bytes-received", nullptr, &TTunnelState::bytesReceived},
    {"last-error", &TTunnelState::lastError},
    {"last-error-at", nullptr, nullptr, &TTunnelState::lastErrorAt},
    {"next-attempt", nullptr, nullptr, &TTunnelState::nextAttempt},
    {"updated", nullptr, nullptr, &TTunnelState::updated},
};

}  // namespace

std::string FormatState(const TTunnelState& s) {
  std::string out = "pid=" + std::to_string(s.pid) + "\n";
  for (const Field& f : kFields) {
    out += f.key;
    out += '=';
    // The time member is the fallback, so a row with no pointer set would dereference null here.
    out += f.text    ? OneLine(s.*f.text)
           : f.count ? std::to_string(s.*f.count)
                     : std::to_string(s.*f.time);
    out += '\n';
  }
  return out;
}

bool ParseState(std::string_view text, TTunnelState& s) {
  // Parsing fills a fresh state, so keys that are absent get their defaults and the caller's state
  // stays untouched on failure.
  TTunnelState r;
  bool any = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline still counts: it was taken whole above, and the empty rest
    // ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The first "=" splits the line, so a value may itself contain "=".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string v(line.substr(eq + 1));
    if (key == "pid") r.pid = static_cast<long>(ToI64(v));
    for (const Field& f : kFields) {
      // When a key comes twice, the later line wins.
      if (key != f.key) continue;
      if (f.text) r.*f.text = v;
      if (f.count) r.*f.count = ToU64(v);
      if (f.time) r.*f.time = ToI64(v);
      // The "state" row is recognized by its member pointer; the key alone is enough, even with an
      // empty value.
      any = any || f.text == &TTunnelState::state;
    }
  }
  if (!any) return false;
  s = std::move(r);
  return true;
}

std::string StateFilePath(std::string_view baseDirectory, std::string_view name) {
  return std::string(baseDirectory) + "/v6tunnel/" + std::string(name) + ".state";
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string dir = path.substr(0, slash);
  if (!platform::MakeDirectories(dir, 0755)) return false;
  // The temporary file lies beside its target, because a rename replaces a file atomically only
  // within one file system.
  const std::string temp = path + ".tmp";
  platform::DataFile f;
  // The chain stops at the first failure. Sync comes before the rename, so that the new name does
  // not reach the disk ahead of its contents.
  bool ok = f.CreatePrivate(temp) && f.Write(text.data(), text.size()) && f.Sync() && f.Close();
  if (!ok || !platform::ReplaceFile(temp, path)) {
    platform::DeleteFile(temp);
    return false;
  }
  return true;
}

bool WriteStateFile(const std::string& path, const TTunnelState& state) {
  return WriteFileAtomically(path, FormatState(state));
}

bool ReadStateFile(const std::string& path, TTunnelState& state) {
  platform::DataFile f;
  if (!f.OpenRead(path)) return false;
  std::string text;
  char buf[4096];
  std::ptrdiff_t n;
  while ((n = f.Read(buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  // A read error leaves n negative; the part read so far is then discarded rather than parsed as a
  // shorter state.
  return n == 0 && ParseState(text, state);
}

std::string UtcText(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string StatusReport(const TTunnelState& s, bool running, std::int64_t now) {
  std::string out;
  auto line = [&](const char* label, const std::string& value) {
    char head[24];
    // Labels are padded to 12 columns so that the values line up.
    std::snprintf(head, sizeof head, "%-12s", label);
    out += head;
    out += value;
    out += '\n';
  };
  std::string state = running ? s.state : "not running (last state: " + s.state + ")";
  line("State:",
       state + (s.since ? ", since " + UtcText(s.since) + " (" + Duration(now - s.since) + ")"
                        : std::string()));
  line("Server:", s.server + (s.username.empty() ? "" : " as " + s.username));
  // Judged by the recorded state, not by `running`: after a writer died while up, its last
  // addresses and counters are still shown.
  if (s.state == "up") {
    line("Tunnel:", s.localV6 + " <-> " + s.remoteV6 +
                        (s.interfaceName.empty() ? "" : " on " + s.interfaceName));
    line("IPv4:", s.localV4 + " <-> " + s.remoteV4);
    if (!s.transport.empty()) line("Transport:", s.transport);
    if (!s.lan.empty()) line("Routed to:", s.lan);
    line("Sent:",
         std::to_string(s.packetsSent) + " packets, " + std::to_string(s.bytesSent) + " bytes");
    line("Received:", std::to_string(s.packetsReceived) + " packets, " +
                          std::to_string(s.bytesReceived) + " bytes" +
                          (s.packetsDropped ? ", " + std::to_string(s.packetsDropped) + " dropped"
                                            : std::string()));
  }
  // A writer that is gone makes no further attempt, so its recorded time is shown only while it
  // runs.
  if (running && s.state == "waiting" && s.nextAttempt) line("Next try:", UtcText(s.nextAttempt));
  line("Last error:", s.lastError.empty() ? std::string("none")
                                          : s.lastError + " (" + UtcText(s.lastErrorAt) + ")");
  return out;
}

}  // namespace v6tunnel
