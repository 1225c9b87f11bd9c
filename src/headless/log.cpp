/*
 * Formats log lines and writes them to standard error, dropping debug lines unless they were
 * switched on; the formatting is kept apart from the clock and the stream.
 */
#include "headless/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/daemon.h"

namespace v6tunnel {
namespace {

std::atomic<bool> debugLines{false};

}  // namespace

void SetHeadlessLogDebug(bool on) noexcept { debugLines.store(on); }

std::string FormatLogLine(TLogLevel level, std::string_view text, bool journal,
                          std::string_view timestamp) {
  std::string clean(text);
  for (char& c : clean) {
    auto b = static_cast<unsigned char>(c);
    // Keeps one message on one line: "a\nb" becomes "a?b". Bytes from 128 up pass, so UTF-8 text
    // survives.
    if (b < 32 || b == 127) c = '?';
  }
  const int n = static_cast<int>(level);
  if (journal) return "<" + std::to_string(n) + ">" + clean;
  // Indexed by the level's number, so the three names no TLogLevel uses must stay for Error = 3 to
  // find "error".
  static constexpr const char* kNames[] = {"emerg",   "alert",  "crit", "error",
                                           "warning", "notice", "info", "debug"};
  return std::string(timestamp) + " v6tunnel-up: " + kNames[n] + ": " + clean;
}

void HeadlessLog(TLogLevel level, std::string_view text) {
  if (level == TLogLevel::Debug && !debugLines.load()) return;
  // Determined once, at the first line that gets this far, and kept for the life of the process.
  static const bool journal = platform::StderrIsJournal();
  static std::mutex mu;
  std::string line =
      FormatLogLine(level, text, journal, journal ? std::string() : platform::UtcTimestamp());
  line += '\n';
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace v6tunnel
