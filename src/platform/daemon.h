// Process services of a foreground daemon: a stop request from SIGTERM or SIGINT, and the
// descriptor limit raised to what the system allows.
#pragma once

namespace v6tunnel::platform {

// From now on SIGTERM and SIGINT only set the stop request.
void InstallStopSignals() noexcept;
// True once SIGTERM or SIGINT arrived.
bool StopSignalled() noexcept;
// Raises the soft limit of open descriptors to the hard limit; the new soft limit.
long RaiseDescriptorLimit() noexcept;
// Resident memory of this process in bytes (0 when unknown).
long long ResidentBytes() noexcept;

}  // namespace v6tunnel::platform
