/*
 * Loads the TLS certificate and key named in the settings, describes them for the log and hands
 * them to the server. LoadServerTls does the loading for both the start and the SIGHUP path and
 * reports through its result without logging. At the start a load error makes OfferServerTls
 * return false; on a reload it leaves the present certificate in place, since SetTls is reached
 * only after every check has passed.
 */
#include "server/server_tls.h"

#include <cstdio>
#include <ctime>

#include "config/plinmisc.h"
#include "config/windosex.h"
#include "platform/service.h"
#include "server/server_log.h"
#include "server/tunnel_server.h"

namespace v6tunnel {
namespace {

// An empty path stays empty and an absolute one is kept; "key.pem" in "/etc/x/" becomes
// "/etc/x/key.pem".
std::string InDir(const std::string& path, const std::string& dir) {
  return path.empty() || path.front() == '/' ? path : dir + path;
}

}  // namespace

TServerTls LoadServerTls(const TServerConfig& config, const std::string& dir) {
  TServerTls out;
  // A null context with an empty error means TLS is not configured, which callers do not treat as
  // a failure.
  if (config.tlsCertificate.empty()) return out;
  const std::string certificate = InDir(config.tlsCertificate, dir);
  const std::string key = InDir(config.tlsKey, dir);
  out.context = TTlsContext::ForServer(certificate, key, out.error);
  unsigned mode = 0;
  // 0004 is the read bit for other users: 0644 is warned about, 0640 is not. The context stays
  // usable either way.
  if (out.context && platform::FileMode(key, &mode) == 0 && (mode & 0004) != 0)
    out.warnings.push_back("the TLS key " + key +
                           " is readable by every user (chmod 0640, group v6tunnel)");
  return out;
}

std::string DescribeServerTls(const TTlsContext& context, std::int64_t now) {
  TTlsContext::CertificateInfo info;
  if (!context.Describe(info)) return "certificate unreadable";
  std::string names;
  for (const std::string& n : info.names) names += (names.empty() ? "" : ", ") + n;
  // Stays "?" if the time cannot be converted.
  char until[32] = "?";
  const std::time_t t = static_cast<std::time_t>(info.notAfter);
  struct tm utc {};
  if (gmtime_r(&t, &utc)) std::strftime(until, sizeof until, "%Y-%m-%d %H:%M UTC", &utc);
  std::string text = "certificate for " + (names.empty() ? std::string("(no name)") : names) +
                     "; valid until " + until;
  // Whole days, rounded toward zero: 36 hours left gives "1 day", 5 hours "0 days". A certificate
  // that ended an hour ago also gives 0, so expiry is tested on the times themselves, and first.
  const std::int64_t days = (info.notAfter - now) / 86400;
  if (info.notAfter <= now)
    text += " (EXPIRED: clients will refuse it)";
  else if (days < 30)
    text += " (expires in " + std::to_string(days) + (days == 1 ? " day)" : " days)");
  return text + "; pin " + TlsPinText(info.pin);
}

bool OfferServerTls(TTunnelServer& server, const TServerConfig& config, const std::string& dir) {
  TServerTls tls = LoadServerTls(config, dir);
  for (const std::string& w : tls.warnings) ServerLog(LogLevel::Warning, w);
  if (!tls.error.empty()) {
    ServerLog(LogLevel::Error, "TLS: " + tls.error);
    return false;
  }
  if (tls.context) ServerLog("TLS offered: " + DescribeServerTls(*tls.context, std::time(nullptr)));
  // The context may be null here; the server then starts without TLS.
  server.SetTls(tls.context);
  return true;
}

void ReloadServerTls(TTunnelServer& server, const std::string& dir) {
  // Settings that cannot be read must not take TLS away.
  if (std::FILE* f = std::fopen(ConfigPath().c_str(), "r")) {
    std::fclose(f);
  } else {
    ServerLog(LogLevel::Warning, "SIGHUP: " + ConfigPath().str() +
                                     " cannot be read; the TLS certificate stays as it was");
    return;
  }
  // Only the two TLS fields are filled in, as LoadServerTls reads no others.
  TServerConfig config;
  config.tlsCertificate = ReadConfigString("tunnel-server", "tls-certificate", "").str();
  config.tlsKey = ReadConfigString("tunnel-server", "tls-key", "").str();
  // Checked here because LoadServerTls takes an empty certificate for "TLS off", even with a key
  // set.
  if (config.tlsCertificate.empty() != config.tlsKey.empty()) {
    ServerLog(LogLevel::Warning,
              "SIGHUP: \"tls-certificate\" and \"tls-key\" go together; "
              "the TLS certificate stays as it was");
    return;
  }
  TServerTls tls = LoadServerTls(config, dir);
  for (const std::string& w : tls.warnings) ServerLog(LogLevel::Warning, w);
  if (!tls.error.empty()) {
    ServerLog(LogLevel::Warning,
              "SIGHUP: TLS: " + tls.error + "; the TLS certificate stays as it was");
    return;
  }
  ServerLog(tls.context
                ? "SIGHUP: TLS offered: " + DescribeServerTls(*tls.context, std::time(nullptr))
                : std::string("SIGHUP: TLS no longer offered"));
  // With both settings now empty the context is null, and this withdraws TLS.
  server.SetTls(tls.context);
}

}  // namespace v6tunnel
