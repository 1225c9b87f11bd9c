// The headless client's log on standard error: under journald each line carries its
// priority as "<N>"; elsewhere a UTC timestamp, the program and the level's name.
#pragma once

#include <string>
#include <string_view>

namespace v6tunnel {

enum class TLogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// One line without its line end: "<5>text", or "<timestamp> v6tunnel-up: notice: text".
std::string FormatLogLine(TLogLevel level, std::string_view text, bool journal,
                          std::string_view timestamp);

// Writes one line to standard error (whole, under a lock); bytes below 32 become "?". Debug
// lines only once SetHeadlessLogDebug(true) asked for them.
void HeadlessLog(TLogLevel level, std::string_view text);
void SetHeadlessLogDebug(bool on) noexcept;

}  // namespace v6tunnel
