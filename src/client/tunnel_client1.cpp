#include "client/tunnel_client1.h"

#include "net/sockfile.h"
#include "platform/time.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

constexpr std::size_t kReplyMax = 255;

std::uint32_t TimeOfDayNow() { return TimeOfDaySeed(platform::UtcNow()); }

}  // namespace

TSessionController::TSessionController(TClientView& view, TSessionOptions options)
    : view_(view), options_(options) {
  if (!options_.clickSeed) options_.clickSeed = TimeOfDayNow;
}

TSessionController::~TSessionController() {
  tunnel_.reset();
  if (state_ == ssConnected || state_ == ssTunnelUp) {
    CloseText(OutStream);
    CloseText(InStream);
    TakeStatus();
  }
}

void TSessionController::FormCreate() {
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

  state_ = ssConnecting;
  view_.SetButtonEnabled(false);
  Status2("connecting...");

  bool ok = false;
  ShortString target = fields.tunnelServer + ":20200";
  if (!OpenSocketText(target, InStream, OutStream, true, options_.sendTimeout,
                      options_.receiveTimeout)) {
    Status1("-ERR connect failed.");
  } else {
    state_ = ssConnected;
    ShortString greeting;
    ok = ReadReply(greeting, kReplyMax) && SignIn(greeting);
  }

  if (ok) {
    state_ = ssTunnelUp;
    view_.SetButtonCaption("&Disconnect");
    view_.SetTimerEnabled(true);
  } else {
    Disconnect();
    state_ = ssIdle;
  }
  view_.SetButtonEnabled(true);
}

bool TSessionController::SignIn(const ShortString& greeting) {
  const ShortString challenge = ChallengeOf(greeting);
  const ShortString line =
      SignInLine(view_.FieldText(TField::Username), view_.FieldText(TField::Password), challenge,
                 random_.NextByte());
  ShortString reply;
  if (!SendLine(line, reply, kReplyMax)) return false;

  const TTunnelAddresses a = ParseTunnelReply(reply);
  tunnel_ = std::make_unique<TIPv6Tunnel>(a.localV4, a.remoteV4, a.localV6, a.remoteV6, true, 0);
  if (tunnel_->SetupFailed()) {
    // No working tunnel came of the sign-in: tear down as for a failed exchange.
    Status1("-ERR tunnel setup failed.");
    return false;
  }
  Status2(TunnelText(a.localV6, a.remoteV6));
  return true;
}

void TSessionController::Timer1Timer() {
  ShortString reply;
  if (!SendLine("PING", reply, kReplyMax)) Disconnect();
}

void TSessionController::FormClose() { Disconnect(); }

void TSessionController::Disconnect() {
  tunnel_.reset();  // the route and the interface go before anything is said
  if (state_ == ssConnected || state_ == ssTunnelUp) {
    Status2("Disconnecting");
    state_ = ssDisconnecting;
    ShortString reply;
    SendLine("quit", reply, kReplyMax);
    CloseText(OutStream);
    TakeStatus();
    CloseText(InStream);
    TakeStatus();
  }
  view_.SetButtonEnabled(false);
  state_ = ssIdle;
  view_.SetButtonCaption("&Connect");
  view_.SetButtonEnabled(true);
  view_.SetTimerEnabled(false);
  Status2("Inactive");
}

bool TSessionController::ReadReply(ShortString& reply, std::size_t maxLength) {
  bool ok = false;
  FlushText(OutStream);
  if (TextEof(InStream)) {
    reply.Assign("-ERR end of file on socket.", maxLength);
  } else {
    ReadText(InStream, reply, maxLength);
    SkipLine(InStream);
    if (TakeStatus() != 0) {
      reply.Assign("-ERR read failed.", maxLength);
    } else {
      ok = FirstWord(reply) == "+OK";
    }
  }
  Status1(reply);
  return ok;
}

bool TSessionController::SendLine(const ShortString& line, ShortString& reply,
                                  std::size_t maxLength) {
  Status1(line);
  WriteText(OutStream, line.view());
  WriteLineEnd(OutStream);
  if (TakeStatus() != 0) {
    Status1("-ERR write failed.");
    return false;
  }
  return ReadReply(reply, maxLength);
}

}  // namespace v6tunnel
