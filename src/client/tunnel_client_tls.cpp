// The session controller's TLS step: between the greeting and the sign-in.
#include <string>

#include "client/tunnel_client1.h"
#include "net/sockfile.h"
#include "net/tls_stream.h"

namespace v6tunnel {
namespace {

constexpr std::size_t kReplyMax = 255;

}  // namespace

bool TSessionController::StartTls(ShortString& greeting) {
  std::string setting, pin;
  try {
    if (options_.tlsSetting) setting = options_.tlsSetting();
    if (options_.tlsPin) pin = options_.tlsPin();
  } catch (const SettingsError& e) {
    // A setting that cannot be read must not leave the dialogue unprotected.
    Failure1("-ERR TLS settings unreadable.");
    Note(std::string(e.what()) + ": the sign-in is not made");
    return false;
  }
  const TTlsPolicy policy = ParseTlsPolicy(setting, pin);
  if (!policy.known)
    Note("unknown tls setting \"" + setting.substr(0, 40) + "\": taken as required");
  if (policy.badPin) {
    Failure1("-ERR bad tls-pin setting.");
    Note("tls-pin is not a SHA-256 pin (64 hexadecimal digits): the sign-in is not made");
    return false;
  }
  if (policy.setting == TTlsSetting::tlsOff) {
    Note("not protected: tls=off, the dialogue runs in clear");
    return true;
  }
  if (!TlsOfferOf(greeting)) {
    if (policy.setting == TTlsSetting::tlsAuto) {
      Note("not protected: the server offered no TLS, the dialogue runs in clear");
      return true;
    }
    Failure1("-ERR the server offers no TLS.");
    Note(std::string("TLS is required (") + (setting.empty() ? "a pin is set" : "tls=required") +
         ") but the server offered none; someone on the path may have removed the offer");
    return false;
  }
  ShortString reply;
  if (!SendLine("starttls", reply, kReplyMax)) return false;
  if (!Handshake(policy)) {
    channelBroken_ = true;
    Failure1("-ERR TLS handshake failed.");
    return false;
  }
  // The dialogue starts afresh inside TLS: a new greeting with a new challenge.
  return ReadReply(greeting, kReplyMax);
}

bool TSessionController::Handshake(const TTlsPolicy& policy) {
  if (InStream.BufPos < InStream.BufEnd) {
    // Bytes after the answer would be read as if they came from inside TLS.
    Note("TLS: the server sent more before the handshake");
    return false;
  }
  // Made once: a context costs more than a handshake.
  if (!tlsContext_) {
    std::string error;
    tlsContext_ = TTlsContext::ForClient(options_.tlsCaFile, error);
    if (!tlsContext_) {
      Note("TLS: " + error);
      return false;
    }
  }
  const std::string host = ParseSocketTarget(view_.FieldText(TField::TunnelServer)).Host.str();
  tls_ = std::make_unique<TTlsChannel>(tlsContext_, SocketTransport(InStream.Handle));
  tls_->ExpectServer(host, policy.havePin ? &policy.pin : nullptr);
  if (tls_->Handshake() != TTlsStep::Done) {
    Note("TLS handshake with " + host + " failed: " + tls_->Failure());
    return false;
  }
  SecureSocketText(InStream, OutStream, tls_.get());
  Note("protected: " + tls_->Description() + ", the server proved " +
       (policy.havePin ? std::string("the pinned key") : "a certificate for " + host));
  return true;
}

}  // namespace v6tunnel
