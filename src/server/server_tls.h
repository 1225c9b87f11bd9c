// The server's TLS certificate from its settings: loading (at the start and on SIGHUP) and
// the description that --check and the log give of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/tls_channel.h"
#include "server/server_config.h"

namespace v6tunnel {

struct TServerTls {
  std::shared_ptr<TTlsContext> context;  // null: TLS not configured, or not loaded (error)
  std::string error;
  std::vector<std::string> warnings;  // for instance a key that other users may read
};
// The context of "tls-certificate" and "tls-key"; relative paths are taken in `dir` (which
// ends with a separator).
TServerTls LoadServerTls(const TServerConfig& config, const std::string& dir);
// "certificate for a.example, 192.0.2.1; valid until 2027-03-01 12:00 UTC; pin sha256:..."
// with "EXPIRED" or "expires in N days" where it matters, as of `now` (Unix time).
std::string DescribeServerTls(const TTlsContext& context, std::int64_t now);

class TTunnelServer;
// Loads the configured certificate and hands it to the server, logging what it offers; false
// (logged) when one is configured but cannot be used.
bool OfferServerTls(TTunnelServer& server, const TServerConfig& config, const std::string& dir);
// SIGHUP: reads the two settings of plindor.ini and their files again; on a failure the
// server keeps offering the certificate it has (logged).
void ReloadServerTls(TTunnelServer& server, const std::string& dir);

}  // namespace v6tunnel
