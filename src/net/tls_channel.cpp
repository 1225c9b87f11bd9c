/*
 * Runs a TLS session over a pair of send and receive callbacks instead of a socket of its own. A
 * custom BIO passes OpenSSL's record traffic to TransportSend and TransportReceive, which record
 * hard errors. A client calls ExpectServer first, then repeats Handshake until it is done or
 * failed, and then uses Read and Write. After translates OpenSSL results into steps, and Fail
 * keeps the first failure's text. The failed and closed flags stop further traffic.
 */
#include "net/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/socket_error_text.h"
#include "net/tls_detail.h"
#include "platform/socket_errors.h"

namespace v6tunnel {
namespace {

using platform::wsa::WSAEWOULDBLOCK;
using tls_detail::KeyPin;
using tls_detail::LibraryReason;

SSL_CTX* Ctx(const TTlsContext& c) { return static_cast<SSL_CTX*>(c.Native()); }

const char* VerifyCause(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
    // ExpectServer may check either an address or a name, so both mismatches can occur.
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "wrong name: the certificate is not for this server";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "unknown issuer: no trusted authority signed the certificate";
    case X509_V_ERR_CERT_REVOKED:
      return "certificate revoked";
    default:
      // Fail then falls back to OpenSSL's own wording.
      return nullptr;
  }
}

// The BIO that carries records over the channel's transport.
TTlsChannel* ChannelOf(BIO* b) { return static_cast<TTlsChannel*>(BIO_get_data(b)); }

int BioWrite(BIO* b, const char* data, int len) {
  // Stale flags would make a hard error look like a retry: OpenSSL reads them after a -1 to choose
  // between "want write" and a system call error.
  BIO_clear_retry_flags(b);
  bool retry = false;
  const long n = ChannelOf(b)->TransportSend(data, static_cast<std::size_t>(len), retry);
  if (retry) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  bool retry = false;
  const long n = ChannelOf(b)->TransportReceive(data, static_cast<std::size_t>(len), retry);
  if (retry) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO while sending handshake messages and takes a result of 0 as failure, so
// flush must report 1 although nothing is buffered here.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* TransportMethod() {
  // Built once, on first use, and shared by the channels for the life of the program.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "v6tunnel");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TTlsChannel::TTlsChannel(std::shared_ptr<TTlsContext> context, TTlsTransport transport)
    : context_(std::move(context)), transport_(std::move(transport)) {
  SSL* ssl = SSL_new(Ctx(*context_));
  ssl_ = ssl;
  if (!ssl) {
    failed_ = true;
    failure_ = "TLS unavailable: " + LibraryReason();
    return;
  }
  BIO* bio = BIO_new(TransportMethod());
  // The BIO holds this address, so the channel must stay at the same place in memory while the
  // session exists.
  BIO_set_data(bio, this);
  // The session takes over the single BIO reference for both directions, so SSL_free releases it
  // too.
  SSL_set_bio(ssl, bio, bio);
  if (context_->IsServer())
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
}

// Runs before the members are destroyed, so the transport and context outlive the session. No
// closing alert is sent here; that is Close's work.
TTlsChannel::~TTlsChannel() { SSL_free(static_cast<SSL*>(ssl_)); }

void TTlsChannel::ExpectServer(std::string_view host, const TTlsPin* pin) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (!ssl) return;
  const std::string name(host);
  if (pin) {
    havePin_ = true;
    pin_ = *pin;
    // With a pin, the chain and name do not decide; Handshake compares the server's key instead.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Succeeds only if the host is an IP address, which is then matched against the certificate's
  // addresses. Otherwise the host is a name: it is sent to the server, as server name indication
  // allows names only, and matched against the certificate's names.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    LibraryReason();
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
}

long TTlsChannel::TransportReceive(char* data, std::size_t len, bool& retry) {
  const long n = transport_.receive(data, len);
  // Callbacks return a negated error number. Would-block, -10035, only asks for a retry; another
  // negative value such as -10054 is kept as 10054 for Fail and TransportError. A 0 passes through
  // as the end of the stream.
  if (n == -WSAEWOULDBLOCK) retry = true;
  if (n < 0 && !retry) transportError_ = static_cast<int>(-n);
  return n < 0 ? -1 : n;
}

long TTlsChannel::TransportSend(const char* data, std::size_t len, bool& retry) {
  const long n = transport_.send(data, len);
  if (n == -WSAEWOULDBLOCK) retry = true;
  if (n < 0 && !retry) transportError_ = static_cast<int>(-n);
  return n < 0 ? -1 : n;
}

TTlsStep TTlsChannel::Fail(int sslError) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  failed_ = true;
  // The first failure explains the cause, so later ones do not replace its text.
  if (!failure_.empty()) return TTlsStep::Failed;
  const long verify = ssl && !SSL_is_server(ssl) ? SSL_get_verify_result(ssl) : X509_V_OK;
  const std::string reason = LibraryReason();
  // The most specific cause comes first. With a pin the verify result is ignored, as OpenSSL
  // records one even when verification is off.
  if (verify != X509_V_OK && !havePin_) {
    const char* cause = VerifyCause(verify);
    failure_ = cause ? cause : X509_verify_cert_error_string(verify);
  } else if (transportError_ != 0) {
    failure_ = SocketErrorText(transportError_);
  } else if (!reason.empty()) {
    failure_ = reason;
  } else {
    failure_ = sslError == SSL_ERROR_SYSCALL ? "the connection ended during the TLS handshake"
                                             : "TLS error " + std::to_string(sslError);
  }
  return TTlsStep::Failed;
}

TTlsStep TTlsChannel::After(int rc) {
  // Must directly follow the failed call on the same thread, because SSL_get_error also looks at
  // the thread's error queue.
  const int e = SSL_get_error(static_cast<SSL*>(ssl_), rc);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      return TTlsStep::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TTlsStep::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      closed_ = true;
      return TTlsStep::Closed;
    case SSL_ERROR_SYSCALL:
      // No transport error and an empty queue mean the stream simply ended.
      if (transportError_ == 0 && ERR_peek_error() == 0) {
        closed_ = true;
        return TTlsStep::Closed;
      }
      return Fail(e);
    default:
      return Fail(e);
  }
}

TTlsStep TTlsChannel::Handshake() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (failed_ || !ssl) return TTlsStep::Failed;
  const int rc = SSL_do_handshake(ssl);
  if (rc != 1) {
    const TTlsStep step = After(rc);
    // An end of stream is normal for Read, but here no session exists yet, so it becomes a
    // failure.
    if (step == TTlsStep::Closed) {
      failed_ = true;
      failure_ = "the connection ended during the TLS handshake";
      return TTlsStep::Failed;
    }
    return step;
  }
  if (havePin_) {
    TTlsPin seen{};
    if (!PeerPin(seen)) {
      failed_ = true;
      failure_ = "the server sent no certificate";
      return TTlsStep::Failed;
    }
    // Setting failed_ makes Read and Write refuse, although OpenSSL itself considers the handshake
    // complete.
    if (seen != pin_) {
      failed_ = true;
      failure_ = "pin mismatch: the server's key is " + TlsPinText(seen) + ", not the pinned " +
                 TlsPinText(pin_);
      return TTlsStep::Failed;
    }
  }
  return TTlsStep::Done;
}

std::size_t TTlsChannel::Read(char* data, std::size_t len, TTlsStep& step) {
  step = TTlsStep::Done;
  if (failed_) step = TTlsStep::Failed;
  // Tested last, so a channel that is both failed and closed reads as closed, whereas Write
  // reports failure for either.
  if (closed_) step = TTlsStep::Closed;
  if (step != TTlsStep::Done) return 0;
  std::size_t n = 0;
  const int rc = SSL_read_ex(static_cast<SSL*>(ssl_), data, len, &n);
  if (rc == 1) return n;
  step = After(rc);
  return 0;
}

std::size_t TTlsChannel::Write(const char* data, std::size_t len, TTlsStep& step) {
  step = failed_ || closed_ ? TTlsStep::Failed : TTlsStep::Done;
  if (step != TTlsStep::Done) return 0;
  std::size_t n = 0;
  const int rc = SSL_write_ex(static_cast<SSL*>(ssl_), data, len, &n);
  if (rc == 1) return n;
  step = After(rc);
  return 0;
}

bool TTlsChannel::Pending() const {
  // These bytes are already decrypted inside the session, so polling the socket would not show
  // them; SocketRead asks here before it waits.
  return ssl_ && !failed_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0;
}

void TTlsChannel::Close() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  // Sends the closing alert through the transport without waiting for the peer's, so the socket
  // must still be open. OpenSSL does not allow this after a fatal error or during the handshake.
  if (ssl && !failed_ && !closed_ && SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
  LibraryReason();
  closed_ = true;
}

bool TTlsChannel::Export(std::string_view label, std::uint8_t* out, std::size_t len) const {
  SSL* ssl = static_cast<SSL*>(ssl_);
  return ssl && SSL_is_init_finished(ssl) &&
         SSL_export_keying_material(ssl, out, len, label.data(), label.size(), nullptr, 0, 0) == 1;
}

std::string TTlsChannel::Description() const {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (!ssl || !SSL_is_init_finished(ssl)) return "";
  return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
}

bool TTlsChannel::PeerPin(TTlsPin& pin) const {
  // The certificate is borrowed from the session and must not be freed.
  X509* cert = ssl_ ? SSL_get0_peer_certificate(static_cast<SSL*>(ssl_)) : nullptr;
  return cert && KeyPin(cert, pin);
}

}  // namespace v6tunnel
