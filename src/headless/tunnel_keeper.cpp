/*
 * Runs a tunnel session from one loop: Run attempts a connection when the retry time comes, sends
 * keep-alives while up, and otherwise sleeps in a poll on the wake descriptor, the network watch
 * and the server connection. The controller's calls report their progress through SetStatusText,
 * which records the first failure and its kind; the caller clears these before the call and reads
 * them with SessionState after it. A lost session passes through SessionOver and then
 * ScheduleRetry, in that order, because the session's length influences the next delay. What other
 * threads may touch lies in the shared block.
 */
#include "headless/tunnel_keeper.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "client/sign_in.h"
#include "headless/keeper_shared.h"
#include "headless/log.h"
#include "platform/files.h"
#include "platform/service.h"
#include "platform/sockets.h"
#include "tunnel/tunnel_serv2.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

using std::chrono::duration;

// One decimal below ten seconds, none from there on: 2.34 gives "2.3 s", 12.3 gives "12 s".
std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, s < 10 ? "%.1f s" : "%.0f s", s);
  return buf;
}

// These lines look like server replies but report a failed read or write on this side, so they
// must not count as a refused sign-in. The comparison is exact, so the texts must stay the same as
// those the controller uses.
bool IsLocalReadFailure(std::string_view text) {
  return text == "-ERR end of file on socket." || text == "-ERR read failed." ||
         text == "-ERR write failed.";
}

}  // namespace

// The backoff's random source uses rng_, which works because rng_ is declared before backoff_ in
// the class. The limits given here hold until LoadFirstProfile sets the profile's.
TTunnelKeeper::TTunnelKeeper(std::string profilePath, std::string statePath, TKeeperHooks hooks)
    : profilePath_(std::move(profilePath)),
      statePath_(std::move(statePath)),
      hooks_(std::move(hooks)),
      shared_(std::make_shared<Shared>()),
      rng_(std::random_device{}()),
      backoff_(1, 60, 300, [this] { return std::uniform_real_distribution<double>(0, 1)(rng_); }) {
  shared_->statePath = statePath_;
}

TTunnelKeeper::~TTunnelKeeper() {
  // The controller was given this object as its view, so it goes first, while the other members
  // still exist.
  controller_.reset();
  ForgetConnection();
}

// On failure the backoff keeps its earlier limits and state.
bool TTunnelKeeper::LoadFirstProfile(std::string& error) {
  if (!LoadProfile(profilePath_, profile_, error)) return false;
  backoff_.SetLimits(profile_.retryMin, profile_.retryMax, profile_.retryReset);
  backoff_.Reset();
  return true;
}

ShortString TTunnelKeeper::FieldText(TField field) const {
  return fields_[static_cast<int>(field)];
}

void TTunnelKeeper::SetFieldText(TField field, const ShortString& text) {
  fields_[static_cast<int>(field)] = text;
}

// Copies the profile to where it is used: the view fields, the published state and the datapath
// hook. A changed profile_ has no effect on these until this runs again.
void TTunnelKeeper::ApplyProfile() {
  fields_[static_cast<int>(TField::TunnelServer)] = ShortString(profile_.server);
  fields_[static_cast<int>(TField::Username)] = ShortString(profile_.username);
  fields_[static_cast<int>(TField::Password)] = ShortString(profile_.password);
  state_.server = profile_.server;
  state_.username = profile_.username;
  if (hooks_.datapath) hooks_.datapath(profile_.datapath);
}

// Pairs commands with replies. A known command text sets awaitingReply_ and lastSent_; the next
// text is taken as its reply, whatever it says. Text that is neither is a local message and counts
// as a failure. Example: "tunnel ..." followed by "-ERR ..." sets refused_, while "-ERR ..." with
// nothing awaited leaves it false.
void TTunnelKeeper::SetStatusText(TStatusBar bar, const ShortString& text) {
  // The connection's socket, once open: kept for the stop watcher and the loop's poll.
  if (controller_) {
    int fd = controller_->ConnectionSocket();
    std::lock_guard<std::mutex> lock(shared_->mu);
    // A duplicate stays valid when the controller closes its own descriptor. It is taken once per
    // connection: the next one is stored only after ForgetConnection has reset the field.
    if (fd >= 0 && shared_->connection < 0) shared_->connection = platform::DuplicateDescriptor(fd);
  }
  const std::string_view t = text.view();
  if (bar == TStatusBar::StatusBar2) {
    if (t == "Inactive") ForgetConnection();
    HeadlessLog(TLogLevel::Debug, std::string(t));
    return;
  }
  Sent sent = t == "PING"                  ? Sent::kPing
              : t == "quit"                ? Sent::kQuit
              : t == "starttls"            ? Sent::kStartTls
              : t.rfind("tunnel ", 0) == 0 ? Sent::kSignIn
                                           : Sent::kOther;
  if (sent != Sent::kOther && !awaitingReply_) {
    lastSent_ = sent;
    awaitingReply_ = true;
    if (sent == Sent::kSignIn) {
      // The response proves the password: it stays out of the log.
      HeadlessLog(TLogLevel::Info, "> tunnel " + profile_.username + " [response] host");
    } else if (sent == Sent::kQuit) {
      HeadlessLog(TLogLevel::Info, "> quit");
    }
    return;
  }
  const bool reply = awaitingReply_;
  awaitingReply_ = false;
  const bool ok = reply && FirstWord(text) == "+OK";
  // Successful keep-alive replies stay out of the log, which they would otherwise fill at every
  // tick.
  if (!(ok && lastSent_ == Sent::kPing)) {
    HeadlessLog(ok ? TLogLevel::Info : TLogLevel::Warning, "< " + std::string(t));
  }
  // The first failure is kept, since later ones tend to be its consequences. A bad answer to
  // "quit" is no reason for anything, as the session is ending anyway.
  if (!ok && failure_.empty() && lastSent_ != Sent::kQuit) {
    failure_ = std::string(t);
    refused_ = reply && lastSent_ == Sent::kSignIn && !IsLocalReadFailure(t);
    if (lastSent_ == Sent::kSignIn && !reply) refused_ = false;  // local setup failure
    temporary_ = reply && IsTemporaryRefusal(t, retryIn_);
  }
}

void TTunnelKeeper::SessionLogChanged(const TSessionLog& log) {
  // Called once per new entry: the newest is the one to report.
  if (log.Entries().empty()) return;
  const TLogEntry& e = log.Entries().back();
  if (e.kind == TLogKind::Cause) HeadlessLog(TLogLevel::Info, e.text);
}

void TTunnelKeeper::ForgetConnection() {
  // The lock keeps another thread from using the descriptor number between its closing and the
  // reset to -1, when the system may already have given it to something else.
  std::lock_guard<std::mutex> lock(shared_->mu);
  platform::CloseDescriptor(shared_->connection);
  shared_->connection = -1;
}

// Raised around the controller calls that talk to the server, and lowered when they return; each
// call site needs both.
void TTunnelKeeper::Busy(bool on) { shared_->busy.store(on); }

// Writes the state file first and then tells the service manager. A failed write does not disturb
// the tunnel.
void TTunnelKeeper::Publish() {
  state_.pid = platform::ProcessId();
  state_.updated = WallNow();
  const TIPv6Tunnel* t = controller_ ? controller_->Tunnel() : nullptr;
  if (t && state_.state == "up" && hooks_.figures) hooks_.figures(*t, state_);
  if (!WriteStateFile(statePath_, state_)) {
    // Static, so the warning comes once per process rather than with every publication.
    static bool warned = false;
    if (!warned) HeadlessLog(TLogLevel::Warning, "cannot write the state file " + statePath_);
    warned = true;
  }
  std::string status = state_.state;
  if (state_.state == "up") {
    status += ": " + state_.localV6 + " <-> " + state_.remoteV6 + " via " + state_.remoteV4 +
              (state_.transport.empty() ? "" : " over " + state_.transport);
  } else if (!state_.lastError.empty()) {
    status += " (" + state_.lastError + ")";
  }
  if (hooks_.status) hooks_.status(status);
}

void TTunnelKeeper::Attempt() {
  waitingForLink_ = 0;
  state_.state = "connecting";
  state_.since = WallNow();
  state_.nextAttempt = 0;
  Publish();
  HeadlessLog(TLogLevel::Info, "connecting to " + profile_.server);
  // The click below fills these through SetStatusText before it returns, so leftovers of an
  // earlier attempt must be cleared first.
  failure_.clear();
  refused_ = false;
  temporary_ = false;
  lastSent_ = Sent::kConnect;
  // Nothing has been sent yet, but the first text after connecting is the server's greeting and
  // must count as a reply.
  awaitingReply_ = true;
  Busy(true);
  controller_->ConnectButtonClick();
  Busy(false);
  awaitingReply_ = false;
  if (controller_->SessionState() == ssTunnelUp) {
    OnUp();
    return;
  }
  // Later lines override earlier ones. A sign-in refusal that is also temporary sets both flags
  // and ends as "temporarily refused: ...", matching ScheduleRetry, where temporary is tested
  // first as well.
  std::string why = failure_.empty() ? std::string("no reason given") : failure_;
  if (failure_ == "-ERR connect failed.") why = "cannot connect to " + profile_.server;
  if (failure_ == "-ERR tunnel setup failed." && !refused_)
    why = "tunnel setup failed (CAP_NET_ADMIN and CAP_NET_RAW granted? /dev/net/tun usable?)";
  if (refused_) why = "sign-in refused: " + failure_;
  if (temporary_) why = "temporarily refused: " + failure_;
  state_.lastError = why;
  state_.lastErrorAt = WallNow();
  HeadlessLog(TLogLevel::Warning, why);
  ScheduleRetry(refused_, temporary_);
}

void TTunnelKeeper::ScheduleRetry(bool refused, bool temporary) {
  double delay = temporary ? backoff_.TemporaryDelay(retryIn_) : backoff_.NextDelay(refused);
  // The loop waits on the steady clock, so setting the system time does not move the attempt. The
  // state file gets wall time, rounded up: a delay of 2.3 s is published as 3 s from now.
  nextAttempt_ =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(duration<double>(delay));
  HeadlessLog(TLogLevel::Info, std::string(temporary ? "the server is busy, "
                                           : refused ? "waiting the longest delay, "
                                                     : "") +
                                   "next attempt in " + Seconds(delay));
  state_.state = "waiting";
  state_.since = WallNow();
  state_.nextAttempt = WallNow() + static_cast<std::int64_t>(std::ceil(delay));
  Publish();
}

// Expects a tunnel that the controller has just brought up, as its pointer is used without a
// check.
void TTunnelKeeper::OnUp() {
  const TIPv6Tunnel* t = controller_->Tunnel();
  upSince_ = Clock::now();
  keepAliveDue_ =
      upSince_ + std::chrono::duration_cast<Clock::duration>(duration<double>(profile_.keepalive));
  // The connection's local address tells which link carries the tunnel. Without a held descriptor
  // both values stay 0, meaning unknown.
  sourceV4_ = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    std::uint16_t port = 0;
    if (shared_->connection >= 0) platform::SocketLocalName(shared_->connection, &sourceV4_, &port);
  }
  sourceLink_ = sourceV4_ ? platform::LinkOfIPv4(sourceV4_) : 0;
  state_.state = "up";
  state_.since = WallNow();
  state_.localV4 = V4Text(t->LocalV4);
  state_.remoteV4 = V4Text(t->RemoteV4);
  state_.localV6 = std::string(IPv6ToText(t->LocalV6.bytes).view());
  state_.remoteV6 = std::string(IPv6ToText(t->RemoteV6.bytes).view());
  // The figures belong to one session. The interface name is emptied too; the figures hook
  // supplies it during Publish.
  state_.packetsSent = state_.packetsReceived = state_.bytesSent = state_.bytesReceived = 0;
  state_.packetsDropped = 0;
  state_.interfaceName.clear();
  state_.transport = controller_->OverUdp() ? "UDP port " + std::to_string(controller_->UdpPort())
                                            : std::string("6in4");
  HeadlessLog(TLogLevel::Notice, "tunnel up: " + state_.localV6 + " <-> " + state_.remoteV6 +
                                     ", from " + V4Text(sourceV4_) + " to " + state_.remoteV4 +
                                     " over " + state_.transport);
  // StartLan comes before Publish so that the published state already names the LAN, and readiness
  // is announced last, after the state file was written.
  StartLan();
  Publish();
  if (hooks_.ready) hooks_.ready("up: " + state_.localV6 + " <-> " + state_.remoteV6);
}

// A LAN that cannot be served is logged and leaves state_.lan empty; the tunnel itself stays up.
void TTunnelKeeper::StartLan() {
  state_.lan.clear();
  if (profile_.lan.empty()) return;
  const TRoutedPrefix routed = controller_->RoutedPrefix();
  if (routed.length == 0) {
    HeadlessLog(TLogLevel::Warning, "lan=" + profile_.lan +
                                        ": the server routes no prefix to this tunnel; the LAN "
                                        "gets no IPv6");
    return;
  }
  const TIPv6Tunnel* t = controller_->Tunnel();
  std::string error;
  lan_.SetJournal(statePath_ + ".lan");
  if (!lan_.Start(profile_.lan, routed, t->InterfaceId, t->Mtu, profile_.lanDns, error)) {
    HeadlessLog(TLogLevel::Warning,
                "router mode for " + routed.Text() + " on " + profile_.lan + " failed: " + error);
    return;
  }
  state_.lan = lan_.Description();
  HeadlessLog(TLogLevel::Notice, "routed prefix " + routed.Text() + ": serving " + state_.lan +
                                     " (address ::1, router advertisements)");
}

void TTunnelKeeper::StopLan() {
  // Without a running LAN there is nothing to do, so teardown paths can call this unconditionally.
  if (!lan_.Running()) return;
  lan_.Stop();
  HeadlessLog(TLogLevel::Notice, "router mode off: " + state_.lan +
                                     " withdrawn (final advertisement sent, address removed)");
  state_.lan.clear();
}

void TTunnelKeeper::SessionOver(const std::string& reason) {
  const double lasted = duration<double>(Clock::now() - upSince_).count();
  // Must come before the next delay is asked for: the backoff learns here how long the session
  // held.
  backoff_.SessionEnded(lasted);
  state_.lastError = reason;
  state_.lastErrorAt = WallNow();
  HeadlessLog(TLogLevel::Warning, "tunnel down after " + Seconds(lasted) + ": " + reason);
}

void TTunnelKeeper::RunKeepAlive() {
  failure_.clear();
  Busy(true);
  controller_->Timer1Timer();
  Busy(false);
  // Counted from the end of the exchange, so a slow reply pushes the next keep-alive back instead
  // of making it due at once.
  keepAliveDue_ = Clock::now() +
                  std::chrono::duration_cast<Clock::duration>(duration<double>(profile_.keepalive));
  if (controller_->SessionState() == ssTunnelUp) {
    Publish();
    return;
  }
  StopLan();
  SessionOver("keep-alive failed: " + (failure_.empty() ? std::string("no reply") : failure_));
  ScheduleRetry(false);
}

void TTunnelKeeper::DropUnrequested() {
  // Lines no request asked for are read and dropped, never answered: keep-alives keep to
  // their tick.
  failure_.clear();
  Busy(true);
  controller_->DropUnrequestedLines();
  Busy(false);
  if (controller_->SessionState() == ssTunnelUp) return;
  SessionOver(failure_.empty() ? std::string("connection lost") : failure_);
  ScheduleRetry(false);
}

// Ends a session that is still up. The next attempt is left to the caller, who must call
// ScheduleRetry.
void TTunnelKeeper::TearDown(const std::string& reason, bool cutReplies) {
  StopLan();
  if (cutReplies) {
    // The goodbye is still sent, but its reply is not waited for: the path is gone.
    std::lock_guard<std::mutex> lock(shared_->mu);
    // Shutting down the duplicate acts on the socket it shares with the controller. Only the
    // receiving side is closed, so a wait for the reply ends at once while sending still works.
    if (shared_->connection >= 0) platform::SocketShutdown(shared_->connection, 0);
  }
  Busy(true);
  // The button toggles: with the tunnel down, this same call would connect, as it does in Attempt.
  controller_->ConnectButtonClick();  // with the tunnel up: Disconnect
  Busy(false);
  SessionOver(reason);
}

int TTunnelKeeper::Run() {
  WatchSignals();
  int rc = net_.Open();
  if (rc < 0)
    HeadlessLog(TLogLevel::Warning, "cannot watch the network (rtnetlink: " + std::to_string(-rc) +
                                        "); only keep-alives notice a lost path");

  TSessionOptions options;
  options.loadSettings = [](SettingsFields&) {};        // the profile fills the fields
  options.saveSettings = [](const SettingsFields&) {};  // and nothing is saved
  // These functions look at profile_ when called, so a later change to the profile reaches the
  // controller without rebuilding it.
  options.transportSetting = [this] { return profile_.transport; };
  options.tlsSetting = [this] { return profile_.tls; };
  options.tlsPin = [this] { return profile_.tlsPin; };
  options.askPrefix = [this] { return !profile_.lan.empty(); };
  controller_ = std::make_unique<TSessionController>(static_cast<TClientView&>(*this), options);
  controller_->FormCreate();
  ApplyProfile();
  HeadlessLog(TLogLevel::Notice, "started with profile " + profilePath_);
  // Due immediately, so the first pass of the loop connects without waiting.
  nextAttempt_ = Clock::now();
  shared_->starting = false;

  while (!shared_->stop) {
    // The exchange clears the request before it is served; one that arrives during Reload stays
    // set for the next pass.
    if (shared_->reload.exchange(false)) Reload();
    const bool up = controller_->SessionState() == ssTunnelUp;
    const auto now = Clock::now();
    if (!up && now >= nextAttempt_) {
      Attempt();
      // The attempt may have taken long, so stop, reload, session state and time are all looked at
      // afresh.
      continue;
    }
    if (up && now >= keepAliveDue_) {
      RunKeepAlive();
      continue;
    }
    platform::SocketPollEntry entries[3] = {
        {shared_->wake.fd(), true, false, false, false, false, false},
        {net_.fd(), true, false, false, false, false, false},
        {-1, true, false, false, false, false, false}};
    std::size_t count = 2;
    // The server connection is polled only while up; during sign-in the controller reads it
    // itself.
    if (up) {
      std::lock_guard<std::mutex> lock(shared_->mu);
      entries[2].fd = shared_->connection;
      if (entries[2].fd >= 0) count = 3;
    }
    // Without a network watch the connection moves into its slot, keeping the used entries
    // contiguous: a count of 3 becomes 2, and 2 becomes 1.
    if (entries[1].fd < 0) {
      entries[1] = entries[2];
      count = count == 3 ? 2 : 1;
    }
    const auto due = up ? keepAliveDue_ : nextAttempt_;
    long long waitUs = std::chrono::duration_cast<std::chrono::microseconds>(due - now).count();
    // The conversion drops fractions of a microsecond; the extra millisecond puts the wake-up past
    // the deadline, so the loop does not spin just before it. An overdue time waits that
    // millisecond only.
    platform::SocketPoll(entries, count, std::max(0LL, waitUs) + 1000);
    // Left undrained, the wake descriptor would stay readable and each later poll would return at
    // once.
    if (entries[0].canRead) shared_->wake.Drain();
    if (shared_->stop) break;
    for (std::size_t i = 1; i < count; ++i) {
      if (entries[i].fd == net_.fd() && entries[i].canRead) HandleNetEvents(up);
    }
    // Handling network events may have ended the session, so the earlier `up` is not enough; the
    // polled descriptor could be closed by now.
    if (up && controller_->SessionState() == ssTunnelUp) {
      for (std::size_t i = 1; i < count; ++i) {
        if (entries[i].fd != net_.fd() && (entries[i].canRead || entries[i].hasExcept)) {
          char byte;
          long n = platform::SocketRecv(entries[i].fd, &byte, 1, 2);
          // Zero means the server closed the connection and a negative result an error. Otherwise
          // a line has arrived that no request asked for.
          if (n <= 0) {
            HeadlessLog(TLogLevel::Notice, "the server closed the connection");
            TearDown("connection lost", false);
            ScheduleRetry(false);
          } else {
            DropUnrequested();
          }
          // Either branch may have closed the descriptor, so the entries must not be used further.
          break;
        }
      }
    }
  }

  HeadlessLog(TLogLevel::Notice, "stopping");
  if (hooks_.stopping) hooks_.stopping();
  // The LAN is withdrawn before the controller closes the session, so hosts are told while the
  // router can still tell them.
  StopLan();
  Busy(true);
  controller_->FormClose();
  Busy(false);
  if (TunnelCount() == 0) HeadlessLog(TLogLevel::Notice, "stopped; no tunnel left");
  // After an orderly stop the status command finds no file. One that remains thus points to a
  // writer that is running or ended abruptly.
  platform::DeleteFile(statePath_);
  return 0;
}

}  // namespace v6tunnel
