/*
 * Runs one session with the tunnel server from click to teardown, with state_ deciding what a
 * click, a tick or a close may do. Connect opens the two text streams, reads the greeting and
 * passes it through StartTls to SignIn, which picks the transport, builds the tunnel and sends the
 * first UDP keep-alive if one is needed. Timer1Timer then sends PING at each tick, and a failed
 * exchange leads to Disconnect. Requests go out through SendLine, which ends in ReadReply, so
 * replies are judged in one place. Status texts and causes reach both the log and the window.
 */
#include "client/tunnel_client1.h"

#include <cstring>
#include <string>

#include "client/transport.h"
#include "datapath/keyed_keepalive.h"
#include "net/socket_error_text.h"
#include "net/sockfile.h"
#include "platform/netlink_watch.h"
#include "platform/sockets.h"
#include "platform/time.h"
#include "tunnel/WinsockExt.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

constexpr std::size_t kReplyMax = 255;

std::uint32_t TimeOfDayNow() { return TimeOfDaySeed(platform::UtcNow()); }

// What a tunnel step does, in the user's words.
const char* StepPurpose(std::string_view step) {
  // The keys must equal the step names that FailedStep reports; a name not listed here gets the
  // general text at the end.
  struct Purpose {
    std::string_view step;
    const char* purpose;
  } static constexpr kPurposes[] = {
      {"AddInterface", "creating the tunnel interface"},
      {"GetInterfaceSettings", "reading the interface's MTU"},
      {"SetInterfaceSettings", "setting the MTU"},
      {"SetInterfaceForwarding", "switching IPv6 forwarding on"},
      {"SetInterfaceIp6", "setting the IPv6 addresses"},
      {"SetV4Tunnel", "setting the IPv4 tunnel ends"},
      {"IPv6AddRoute", "adding the default route"},
      {"SetInterfaceState", "bringing the interface up"},
  };
  for (const Purpose& p : kPurposes) {
    if (p.step == step) return p.purpose;
  }
  return "a stack call";
}

}  // namespace

TSessionController::TSessionController(TClientView& view, TSessionOptions options)
    : view_(view), options_(options) {
  // Filled in once here, so ConnectButtonClick can call it without a null test.
  if (!options_.clickSeed) options_.clickSeed = TimeOfDayNow;
}

TSessionController::~TSessionController() {
  // Same order as Disconnect: the tunnel goes first, then the streams, then the TLS channel. No
  // "quit" is sent and the view is not called.
  tunnel_.reset();
  if (state_ == ssConnected || state_ == ssTunnelUp) {
    CloseText(OutStream);
    CloseText(InStream);
    TakeStatus();
  }
  tls_.reset();
}

void TSessionController::FormCreate() {
  NoteStackReadiness();
  // Declared outside the try, so the catch block can still show what was read before the
  // exception.
  SettingsFields fields;
  try {
    options_.loadSettings(fields);
  } catch (const SettingsError&) {
    // The fields read before the failure are kept; the rest of the handler is skipped.
    view_.SetFieldText(TField::TunnelServer, fields.tunnelServer);
    view_.SetFieldText(TField::Username, fields.username);
    view_.SetFieldText(TField::Password, fields.password);
    throw;
  }
  view_.SetFieldText(TField::TunnelServer, fields.tunnelServer);
  view_.SetFieldText(TField::Username, fields.username);
  view_.SetFieldText(TField::Password, fields.password);
  SetTunnelLogging(false);
  tunnel_.reset();
  state_ = ssIdle;
}

void TSessionController::ConnectButtonClick() {
  // Only the idle and tunnel-up states act on a click; in the others it does no more than reseed
  // the generator.
  random_.Seed(options_.clickSeed());
  if (state_ == ssIdle) {
    Connect();
  } else if (state_ == ssTunnelUp) {
    Disconnect();
  }
}

void TSessionController::Connect() {
  SettingsFields fields{view_.FieldText(TField::TunnelServer), view_.FieldText(TField::Username),
                        view_.FieldText(TField::Password)};
  options_.saveSettings(fields);  // a failure ends the click here, still idle

  log_.StartSession();
  state_ = ssConnecting;
  view_.SetButtonEnabled(false);
  Status2("connecting...");

  bool ok = false;
  ShortString target = fields.tunnelServer + ":20200";
  // Cleared first, so that a 0 after a failed open means no socket call failed and the name gave
  // no address.
  winsock::WSASetLastError(0);
  if (!OpenSocketText(target, InStream, OutStream, true, options_.sendTimeout,
                      options_.receiveTimeout)) {
    // Read at once, before the status and log calls below can change the last error.
    const int error = winsock::WSAGetLastError();
    Failure1("-ERR connect failed.");
    const SocketTarget t = ParseSocketTarget(target);
    if (t.Host.empty()) {
      Note("no server given");
    } else {
      Note("connect to " + t.Host.str() + " port " + std::to_string(t.Port) + ": " +
           (error == 0 ? std::string("no address for this name") : SocketErrorText(error)));
    }
  } else {
    // Set before the dialogue starts, because Disconnect says "quit" and closes the streams only
    // in this state or with the tunnel up.
    state_ = ssConnected;
    std::uint16_t port = 0;
    serverV4_ = 0;
    platform::SocketPeerName(InStream.Handle, &serverV4_, &port);
    unrequestedLines_ = 0;
    ShortString greeting;
    // The order matters: StartTls may replace the greeting, and SignIn must answer the challenge
    // of the one that is left. The first false skips the rest.
    ok = ReadReply(greeting, kReplyMax) && StartTls(greeting) && SignIn(greeting);
  }

  if (ok) {
    state_ = ssTunnelUp;
    view_.SetButtonCaption("&Disconnect");
    view_.SetTimerEnabled(true);
  } else {
    // After a failed open the state is still ssConnecting, so this only resets the fields and the
    // window; after a failed dialogue it also closes the connection.
    Disconnect();
    state_ = ssIdle;
  }
  view_.SetButtonEnabled(true);
}

bool TSessionController::SignIn(const ShortString& greeting) {
  const ShortString challenge = ChallengeOf(greeting);
  ShortString line = SignInLine(view_.FieldText(TField::Username),
                                view_.FieldText(TField::Password), challenge, random_.NextByte());
  // Only a server that offered routed prefixes is asked for one.
  if (options_.askPrefix && options_.askPrefix() && PrefixOfferOf(greeting))
    line = AskForPrefix(line);
  ShortString reply;
  if (!SendLine(line, reply, kReplyMax)) return false;

  const TTunnelAddresses a = ParseTunnelReply(reply);
  // Checked before the transport is set or an interface is built, so a refused reply leaves
  // nothing to undo in the stack.
  if (!TunnelEndsAcceptable(a)) return false;
  // Must come before the tunnel is constructed, since it tells the stack how to carry the next
  // one.
  overUdp_ = ChooseTransportFor(greeting, reply, a);
  TakeRoutedPrefix(reply, a);
  // Datagrams go to the server itself, whatever far end the reply names.
  const IPv4Value remoteV4 = overUdp_ ? serverV4_ : a.remoteV4;
  tunnel_ = std::make_unique<TIPv6Tunnel>(a.localV4, remoteV4, a.localV6, a.remoteV6, true, 0);
  if (tunnel_->SetupFailed()) {
    // No working tunnel came of the sign-in: tear down as for a failed exchange.
    Failure1("-ERR tunnel setup failed.");
    // Needs tunnel_ still in place to ask it for the failed step; Connect drops it afterwards
    // through Disconnect.
    NoteTunnelFailure();
    return false;
  }
  // The server sends 6in4 until a datagram with the token tells it where the client is.
  keepAliveFailing_ = false;
  if (overUdp_) SendKeepAlive();
  Status2(TunnelText(a.localV6, a.remoteV6));
  return true;
}

void TSessionController::TakeRoutedPrefix(const ShortString& reply, const TTunnelAddresses& a) {
  // Emptied first, so a missing or refused prefix cannot leave the one of an earlier session
  // behind.
  routed_ = TRoutedPrefix{};
  TRoutedPrefix p;
  if (!RoutedPrefixOf(reply, p)) return;
  std::string why = JudgeRoutedPrefix(p, a.localV6, a.remoteV6);
  platform::HostNetworks host;
  if (why.empty() && options_.hostNetworks && options_.hostNetworks(&host) == 0)
    why = RoutedPrefixClash(p, host);
  if (!why.empty()) {
    Note("routed prefix " + p.Text() + " ignored: " + why);
    return;
  }
  routed_ = p;
  Note("routed prefix: " + p.Text());
}

bool TSessionController::ChooseTransportFor(const ShortString& greeting, const ShortString& reply,
                                            const TTunnelAddresses& a) {
  // Starts as auto and keeps that value when reading the setting throws, so a settings error does
  // not stop the sign-in.
  TTransportSettingRead setting;
  try {
    const std::string text = options_.transportSetting ? options_.transportSetting() : "";
    setting = ParseTransportSetting(text);
    if (!setting.known)
      Note("unknown transport setting \"" + text.substr(0, 40) + "\": taken as auto");
  } catch (const SettingsError& e) {
    Note(std::string(e.what()) + ": transport taken as auto");
  }
  const std::uint16_t port = UdpOfferOf(greeting);
  WinsockExt::UdpTransport udp;
  // Without an offered port the reply is not searched, and a token in it counts for nothing.
  const bool haveToken = port != 0 && UdpTokenOf(reply, udp.token);
  const bool nat =
      haveToken && setting.setting == TTransportSetting::tsAuto && NatBetween(a.localV4);
  TTransportChoice choice = ChooseTransport(setting.setting, port, haveToken, nat);
  if (choice.udp) {
    // Inside TLS the keep-alives prove the session's key, so the token alone moves nothing.
    udp.keyed = tls_ && !channelBroken_ &&
                tls_->Export(datapath::kKeepAliveKeyLabel, udp.key, sizeof udp.key);
    // Written high byte first whatever the host's byte order: port 20200 is 0x4EE8, so the bytes
    // are 0x4E and 0xE8.
    const std::uint8_t order[2] = {static_cast<std::uint8_t>(port >> 8),
                                   static_cast<std::uint8_t>(port & 0xff)};
    std::memcpy(&udp.remotePort, order, 2);  // network order
    // The stack has the last word: if it refuses, the choice turns into 6in4 and the steps below
    // follow that.
    if (!Stack().TransportForNext(&udp)) choice = {false, "6in4: this stack carries no UDP"};
  }
  // Told explicitly for 6in4 as well, so that no UDP choice made earlier applies to this tunnel.
  if (!choice.udp) Stack().TransportForNext(nullptr);
  udpPort_ = choice.udp ? port : 0;
  std::string text = "transport: " + choice.why;
  if (choice.udp) {
    text += " to " + IPv4ToText(serverV4_).str() + " port " + std::to_string(port);
    if (a.remoteV4 != serverV4_)
      text += ", the server's own address (the reply named " + IPv4ToText(a.remoteV4).str() + ")";
  }
  Note(text);
  return choice.udp;
}

// Compares the address the server saw with the socket's own end first, then with the host's other
// interfaces. A host with several addresses is therefore not taken to be behind a NAT just because
// the server saw another of them.
bool TSessionController::NatBetween(IPv4Value seen) const {
  std::uint32_t local = 0;
  std::uint16_t port = 0;
  if (platform::SocketLocalName(InStream.Handle, &local, &port) == 0 && local == seen) return false;
  return platform::LinkOfIPv4(seen) == 0;
}

void TSessionController::SendKeepAlive() {
  const std::int32_t rc = Stack().SendKeepAlive(tunnel_->InterfaceId);
  // Only the first failure in a row is noted. Failed, failed, sent, failed gives two notes, not
  // three. The session goes on either way; PING decides whether it ends.
  if (rc < 0 && !keepAliveFailing_) {
    std::string text = "UDP keep-alive not sent";
    const std::string meaning = Stack().ResultText(rc);
    if (!meaning.empty()) text += ": " + meaning;
    Note(text);
  }
  keepAliveFailing_ = rc < 0;
}

void TSessionController::Timer1Timer() {
  const bool wasUp = state_ == ssTunnelUp;
  DropUnrequestedLines();
  // Dropping the waiting lines may itself have ended the session; a PING would then go to closed
  // streams.
  if (wasUp && state_ != ssTunnelUp) return;
  // The limit on unasked lines counts from one tick to the next, so each tick starts again at 0.
  unrequestedLines_ = 0;
  if (OverUdp()) SendKeepAlive();
  ShortString reply;
  if (!SendLine("PING", reply, kReplyMax)) Disconnect();
}

void TSessionController::FormClose() { Disconnect(); }

// May be called in any state, as FormClose does: with no connection open it skips the farewell and
// only puts the fields and the window back to idle.
void TSessionController::Disconnect() {
  tunnel_.reset();  // the route and the interface go before anything is said
  overUdp_ = false;
  routed_ = TRoutedPrefix{};
  if (state_ == ssConnected || state_ == ssTunnelUp) {
    Status2("Disconnecting");
    // Set before "quit", so that Failure1 does not record a failed farewell as the reason the
    // session ended.
    state_ = ssDisconnecting;
    ShortString reply;
    // The answer is ignored, as the streams are closed whatever it says.
    if (!channelBroken_) SendLine("quit", reply, kReplyMax);
    CloseText(OutStream);
    TakeStatus();
    CloseText(InStream);
    TakeStatus();
  }
  tls_.reset();
  channelBroken_ = false;
  view_.SetButtonEnabled(false);
  state_ = ssIdle;
  view_.SetButtonCaption("&Connect");
  view_.SetButtonEnabled(true);
  view_.SetTimerEnabled(false);
  Status2("Inactive");
}

bool TSessionController::ReadReply(ShortString& reply, std::size_t maxLength) {
  bool ok = false;
  int error = 0;  // why the reply failed, beside the Part's texts
  // The request may still sit in the output buffer; waiting for the answer before sending it would
  // stall until the time-out.
  FlushText(OutStream);
  winsock::WSASetLastError(0);
  if (TextEof(InStream)) {
    // Local failures take the server's own "-ERR" form, so callers and the status bar handle both
    // alike.
    reply.Assign("-ERR end of file on socket.", maxLength);
    error = winsock::WSAGetLastError();  // the failed receive's (the status stays pending)
  } else {
    ReadText(InStream, reply, maxLength);
    // Drops what is left of the line beyond maxLength, so the next reply starts at its own first
    // word.
    SkipLine(InStream);
    if (const std::int32_t status = TakeStatus(); status != 0) {
      reply.Assign("-ERR read failed.", maxLength);
      error = status;
    } else {
      ok = FirstWord(reply) == "+OK";
    }
  }
  if (ok) {
    // Only the displayed copy is masked; the caller's reply keeps the token, which
    // ChooseTransportFor reads later.
    Status1(WithTokenHidden(reply));
  } else {
    Failure1(WithTokenHidden(reply));
    int seconds = 0;
    // End of file without a socket error is an orderly close by the peer; with an error, the cause
    // is that error.
    if (reply == "-ERR end of file on socket." && error == 0) {
      Note("the server closed the connection");
    } else if (error != 0) {
      NoteSocketError(error);
    } else if (IsTemporaryRefusal(reply.view(), seconds)) {
      Note(seconds > 0 ? "temporary refusal: the server asks to try again in " +
                             std::to_string(seconds) + " s"
                       : std::string("temporary refusal: the server is busy, try again shortly"));
    }
  }
  return ok;
}

bool TSessionController::SendLine(const ShortString& line, ShortString& reply,
                                  std::size_t maxLength) {
  Status1(line);
  WriteText(OutStream, line.view());
  WriteLineEnd(OutStream);
  // A failed write ends the exchange here with reply unchanged, so callers must test the result
  // before they use it.
  if (const std::int32_t status = TakeStatus(); status != 0) {
    Failure1("-ERR write failed.");
    NoteSocketError(status);
    return false;
  }
  return ReadReply(reply, maxLength);
}

void TSessionController::Status1(const ShortString& text) {
  view_.SetStatusText(TStatusBar::StatusBar1, text);
  log_.Add(TLogKind::Line, text.str());
  view_.SessionLogChanged(log_);
}

void TSessionController::Status2(const ShortString& text) {
  view_.SetStatusText(TStatusBar::StatusBar2, text);
  // The closing "Inactive" entry carries the session's failure along, so the log shows why it
  // ended; other state texts carry none.
  log_.Add(TLogKind::State, text.str(), text == "Inactive" ? log_.Failure() : std::string());
  view_.SessionLogChanged(log_);
}

void TSessionController::Failure1(const ShortString& text) {
  if (state_ != ssDisconnecting) log_.NoteFailure(text.str());
  Status1(text);
}

void TSessionController::Note(std::string text) {
  log_.Add(TLogKind::Cause, std::move(text));
  view_.SessionLogChanged(log_);
}

void TSessionController::NoteSocketError(int error) {
  // Three kinds of number arrive here: a time-out, told with the configured wait; a text stream
  // status, which is no socket error and is shown as a bare number; and any other socket error,
  // shown by its text.
  if (IsTimeOutError(error)) {
    Note("no reply within " + std::to_string(options_.receiveTimeout) + " s (" +
         SocketErrorText(error) + ")");
  } else if (error >= kStatusNotAssigned && error <= kStatusNotOutput) {
    Note("stream status " + std::to_string(error));
  } else {
    Note(SocketErrorText(error));
  }
}

void TSessionController::NoteTunnelFailure() {
  // Null when no step is on record; the stack's own problems are still listed below.
  const char* step = tunnel_->FailedStep();
  if (step) {
    const std::int32_t result = tunnel_->FailedResult();
    // Reads, for a result of -1, "failed step: setting the MTU (SetInterfaceSettings returned -1:
    // meaning)". The meaning is left out when the stack has no text for it, and the bracket is
    // closed in both cases.
    std::string text = std::string("failed step: ") + StepPurpose(step) + " (" + step +
                       " returned " + std::to_string(result);
    const std::string meaning = Stack().ResultText(result);
    if (!meaning.empty()) text += ": " + meaning;
    Note(text + ")");
  }
  for (const WinsockExt::Problem& p : Stack().Readiness()) Note(p.what + ": " + p.remedy);
}

void TSessionController::NoteStackReadiness() {
  const std::vector<WinsockExt::Problem> problems = Stack().Readiness();
  // A ready stack leaves the status bar and the log as they were.
  if (problems.empty()) return;
  std::string what;
  // The separator comes only before the second and later problems: two of them read "first;
  // second". The remedies go to the log alone.
  for (const WinsockExt::Problem& p : problems) what += (what.empty() ? "" : "; ") + p.what;
  Status2(ShortString("No tunnel possible: " + what));
  for (const WinsockExt::Problem& p : problems) Note(p.what + ": " + p.remedy);
}

}  // namespace v6tunnel
