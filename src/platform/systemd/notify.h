// The service manager's notification protocol (systemd, Type=notify): readiness, a status
// line and stopping. Every call does nothing when no service manager started the process.
#pragma once

#include <string_view>

namespace v6tunnel::platform {

// READY=1 with a status line: the service listens and serves.
void NotifyReady(std::string_view status) noexcept;
// STATUS=<line>, shown by "systemctl status".
void NotifyStatus(std::string_view status) noexcept;
// STOPPING=1: the service is closing down.
void NotifyStopping() noexcept;

}  // namespace v6tunnel::platform
