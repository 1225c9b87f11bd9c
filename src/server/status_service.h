// v6tunneld's view for the operator: a local control socket (mode 0600) that answers each
// connection of root or the server's own account with the status text and closes it; any
// other peer is refused. When the server runs as "nobody", an account other processes share,
// only root is answered. Refusals are logged at most once a minute, with their count.
// `v6tunneld --status` is its client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace v6tunnel {

// One session's line of the status.
struct TStatusRow {
  std::string user;
  std::string client;                          // outer address:port of the control connection
  std::string clientV6;                        // the client's tunnel address
  std::string transport;                       // "6in4"
  std::int64_t since = 0;                      // Unix time
  bool counted = false;                        // the stack keeps the figures below
  bool bytesCounted = false;                   // ... and the bytes
  std::uint64_t packetsIn = 0, bytesIn = 0;    // from the client
  std::uint64_t packetsOut = 0, bytesOut = 0;  // to the client
  std::uint64_t dropped = 0;                   // refused inbound
  std::string prefix;                          // the routed prefix, empty when none
};

// The text: a summary line, a heading, then one line per row ("-" for figures not kept).
std::string FormatStatus(const std::string& summary, const std::vector<TStatusRow>& rows);

class TStatusService {
 public:
  using Report = std::function<std::string()>;
  explicit TStatusService(Report report) : report_(std::move(report)) {}
  ~TStatusService();  // stops, then removes the socket file
  TStatusService(const TStatusService&) = delete;
  TStatusService& operator=(const TStatusService&) = delete;

  // Listens at path, the file handed to ownerUid/ownerGid (< 0: kept); false with a message.
  bool Open(const std::string& path, int ownerUid, int ownerGid, std::string& error);
  // Serves on a thread of its own; false with a message when none can be had.
  bool Start(std::string& error);
  // The shortest time between two log lines of refusals (a minute).
  void SetRefusalLogInterval(std::chrono::milliseconds interval) { refusalInterval_ = interval; }

  // Whether a peer is answered by a server running as `self` (`shared`: an account other
  // processes run as too).
  static bool PeerAllowed(unsigned peer, unsigned self, bool shared);

 private:
  void Serve();
  void NoteRefusal(unsigned uid, bool rootOnly);
  void FlushRefusals();

  Report report_;
  std::string path_;
  int fd_ = -1;
  int stop_ = -1;
  std::thread thread_;
  std::chrono::milliseconds refusalInterval_{60000};
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  bool loggedRefusal_ = false;
  std::uint64_t unlogged_ = 0;  // refusals since the last log line
};

// The client: the server's status text, or false with a message.
bool QueryStatus(const std::string& path, std::string& text, std::string& error);

}  // namespace v6tunnel
