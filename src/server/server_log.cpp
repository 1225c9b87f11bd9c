#include "server/server_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "config/sys_log.h"

namespace v6tunnel {

namespace {
std::mutex logMu;
std::atomic<bool> toStderr{true};
}  // namespace

void ServerLog(std::string_view text) {
  if (toStderr.load()) {
    std::lock_guard<std::mutex> lock(logMu);
    std::fprintf(stderr, "v6tunneld: %.*s\n", static_cast<int>(text.size()), text.data());
  }
  SendSyslog(ShortString(text));
}

namespace server_log_testing {
void SetStderr(bool on) { toStderr.store(on); }
}  // namespace server_log_testing

}  // namespace v6tunnel
