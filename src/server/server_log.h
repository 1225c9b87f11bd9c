// The server's log: each line on standard error and to the syslog collector. Callers never
// pass secrets (passwords, challenges, responses).
#pragma once

#include <string_view>

namespace v6tunnel {

void ServerLog(std::string_view text);

namespace server_log_testing {
// Stops (false) or resumes (true) the standard-error copy; syslog is unaffected.
void SetStderr(bool on);
}  // namespace server_log_testing

}  // namespace v6tunnel
