#include "platform/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace v6tunnel::platform {
namespace {

// A status line never carries a line end (it would start another assignment).
std::string StatusLine(std::string_view status) {
  std::string line(status);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

}  // namespace

void NotifyReady(std::string_view status) noexcept {
  sd_notify(0, ("READY=1\nSTATUS=" + StatusLine(status)).c_str());
}

void NotifyStatus(std::string_view status) noexcept {
  sd_notify(0, ("STATUS=" + StatusLine(status)).c_str());
}

void NotifyStopping() noexcept { sd_notify(0, "STOPPING=1"); }

}  // namespace v6tunnel::platform
