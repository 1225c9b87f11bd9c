// Process services of a foreground daemon: a stop request from SIGTERM or SIGINT, the
// descriptor limit raised to what the system allows, and what standard error is connected to.
#pragma once

#include <string>

namespace v6tunnel::platform {

// From now on SIGTERM and SIGINT only set the stop request, SIGHUP a reload request.
void InstallStopSignals() noexcept;
// True once SIGTERM or SIGINT arrived.
bool StopSignalled() noexcept;
// True once per SIGHUP since the last call.
bool TakeReloadSignal() noexcept;
// Raises the soft limit of open descriptors to the hard limit; the new soft limit.
long RaiseDescriptorLimit() noexcept;
// Resident memory of this process in bytes (0 when unknown).
long long ResidentBytes() noexcept;
// True when standard error is the journal's stream (JOURNAL_STREAM names its device and inode),
// so lines take "<N>" priority prefixes and no timestamp.
bool StderrIsJournal() noexcept;
// The UTC wall-clock time as "2026-12-15T10:03:04.123Z".
std::string UtcTimestamp();

}  // namespace v6tunnel::platform
