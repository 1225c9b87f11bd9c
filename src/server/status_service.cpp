/*
 * Answers status requests on a local control socket and holds the asking side too. The owner calls
 * Open, then Start, whose thread runs Serve: it accepts one client at a time, checks its uid and
 * writes either a fresh report or a refusal. Refusals are logged at a limited rate. report_ runs
 * on that thread, so it must be fit to be called from there. QueryStatus connects, reads the whole
 * answer and tells a refusal from a report.
 */
#include "server/status_service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/control_socket.h"
#include "platform/packet_io.h"
#include "platform/privileges.h"
#include "platform/socket_errors.h"
#include "server/server_log.h"

namespace v6tunnel {
namespace {

// Clients are served in turn, so one that does not read delays the next; this limit goes with each
// write.
constexpr int kIoTimeoutMs = 2000;

std::string TimeText(std::int64_t t) {
  std::time_t when = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A dash keeps "not counted" apart from a true zero.
std::string Figure(bool counted, std::uint64_t n) {
  return counted ? std::to_string(n) : std::string("-");
}

}  // namespace

std::string FormatStatus(const std::string& summary, const std::vector<TStatusRow>& rows) {
  std::string out = summary + "\n";
  char line[512];
  // 21 columns fit an IPv4 address with its port (15 + 1 + 5), and 39 a full IPv6 address (32
  // digits, 7 colons).
  std::snprintf(line, sizeof line, "%-20s %-21s %-39s %-9s %-20s %10s %12s %10s %12s %8s\n", "user",
                "client", "tunnel address", "transport", "since", "pkts in", "bytes in", "pkts out",
                "bytes out", "drops");
  out += line;
  for (const TStatusRow& r : rows) {
    std::snprintf(line, sizeof line, "%-20s %-21s %-39s %-9s %-20s %10s %12s %10s %12s %8s\n",
                  r.user.c_str(), r.client.c_str(), r.clientV6.c_str(), r.transport.c_str(),
                  TimeText(r.since).c_str(), Figure(r.counted, r.packetsIn).c_str(),
                  Figure(r.bytesCounted, r.bytesIn).c_str(),
                  Figure(r.counted, r.packetsOut).c_str(),
                  Figure(r.bytesCounted, r.bytesOut).c_str(), Figure(r.counted, r.dropped).c_str());
    out += line;
    // The routed prefix on a line of its own beneath, so the columns stay as they are.
    if (!r.prefix.empty()) out += "  routed prefix " + r.prefix + "\n";
  }
  return out;
}

// The thread must be told to stop and joined before the descriptors it waits on are closed.
TStatusService::~TStatusService() {
  if (stop_ >= 0) platform::StopSignal(stop_);
  if (thread_.joinable()) thread_.join();
  platform::Close(stop_);
  if (fd_ >= 0) {
    platform::ControlClose(fd_);
    platform::ControlUnlink(path_);
  }
}

bool TStatusService::Open(const std::string& path, int ownerUid, int ownerGid, std::string& error) {
  int fd = platform::ControlListen(path, ownerUid, ownerGid);
  if (fd < 0) {
    error = "cannot open the status socket " + path + ": " +
            (fd == -EADDRINUSE ? std::string("another server answers on it")
                               : platform::SystemErrorText(-fd));
    return false;
  }
  fd_ = fd;
  // Stored only on success, so the destructor never unlinks a socket that another server answers
  // on.
  path_ = path;
  return true;
}

// Call after Open, as Serve accepts on fd_. The thread holds this, so the object must stay in
// place.
bool TStatusService::Start(std::string& error) {
  stop_ = platform::StopSignalOpen();
  if (stop_ < 0) {
    error = "status socket: " + platform::SystemErrorText(-stop_);
    return false;
  }
  try {
    thread_ = std::thread([this] { Serve(); });
  } catch (const std::system_error& e) {
    error = "status socket: no thread (" + std::string(e.what()) + ")";
    return false;
  }
  return true;
}

// Root may always ask. The server's own uid counts only when not shared: as nobody, unrelated
// programs may have the same uid.
bool TStatusService::PeerAllowed(unsigned peer, unsigned self, bool shared) {
  return peer == 0 || (peer == self && !shared);
}

// Five refusals within one interval give one line at once and later "refused 4 more times".
void TStatusService::NoteRefusal(unsigned uid, bool rootOnly) {
  const auto now = std::chrono::steady_clock::now();
  if (loggedRefusal_ && now - lastRefusalLog_ < refusalInterval_) {
    ++unlogged_;
    return;
  }
  FlushRefusals();
  ServerLog(LogLevel::Warning,
            "status asked by uid " + std::to_string(uid) + ", refused" +
                (rootOnly ? " (the server runs as nobody: only root may ask)" : ""));
  loggedRefusal_ = true;
  lastRefusalLog_ = now;
}

void TStatusService::FlushRefusals() {
  if (unlogged_ == 0) return;
  ServerLog(LogLevel::Warning, "status refused " + std::to_string(unlogged_) +
                                   (unlogged_ == 1 ? " more time" : " more times") +
                                   " since the last such line");
  unlogged_ = 0;
  lastRefusalLog_ = std::chrono::steady_clock::now();
}

void TStatusService::Serve() {
  // Read once, so any change of account must come before Start.
  const unsigned self = static_cast<unsigned>(geteuid());
  platform::Account nobody;
  const bool shared = self != 0 && platform::FindAccount("nobody", nobody) && nobody.uid == self;
  for (;;) {
    // With refusals not yet logged, wake when their line is due.
    int waitMs = -1;
    if (unlogged_ > 0) {
      const auto due = lastRefusalLog_ + refusalInterval_ - std::chrono::steady_clock::now();
      // At least 1 ms, because a due time already past would give a negative wait, and -1 stands
      // for no limit. Rounding up avoids waking just too early.
      waitMs = static_cast<int>(
          std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(due).count()));
    }
    unsigned uid = 0;
    int fd = platform::ControlAccept(fd_, stop_, waitMs, &uid);
    if (fd < 0) break;
    // 0 means no client came; the time is checked again before the line is logged.
    if (fd == 0) {
      if (unlogged_ > 0 && std::chrono::steady_clock::now() - lastRefusalLog_ >= refusalInterval_)
        FlushRefusals();
      continue;
    }
    if (PeerAllowed(uid, self, shared)) {
      platform::ControlWrite(fd, report_(), kIoTimeoutMs);
    } else {
      NoteRefusal(uid, shared);
      platform::ControlWrite(fd, "-ERR not allowed\n", kIoTimeoutMs);
    }
    platform::ControlClose(fd);
  }
  // Refusals still uncounted in the log are written before the thread ends.
  FlushRefusals();
}

bool QueryStatus(const std::string& path, std::string& text, std::string& error) {
  int fd = platform::ControlConnect(path);
  if (fd < 0) {
    error = "cannot reach the server at " + path + ": " + platform::SystemErrorText(-fd);
    return false;
  }
  bool ok = platform::ControlReadAll(fd, text, 10000);
  platform::ControlClose(fd);
  if (!ok) {
    error = "no answer from the server at " + path;
    return false;
  }
  // Only the very start is tested, so a report must not begin with "-ERR". The refusal's first
  // line becomes the error.
  if (text.rfind("-ERR", 0) == 0) {
    error = text.substr(0, text.find('\n'));
    return false;
  }
  return true;
}

}  // namespace v6tunnel
