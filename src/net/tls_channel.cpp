#include "net/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "net/socket_error_text.h"
#include "platform/socket_errors.h"

namespace v6tunnel {
namespace {

using platform::wsa::WSAEWOULDBLOCK;

SSL_CTX* Ctx(const TTlsContext& c) { return static_cast<SSL_CTX*>(c.Native()); }

// The library's reason for the last failure, with its queue emptied.
std::string LibraryReason() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    if (text.empty()) {
      const char* reason = ERR_reason_error_string(e);
      text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
    }
  }
  return text;
}

const char* VerifyCause(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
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
      return nullptr;
  }
}

bool KeyPin(X509* cert, TTlsPin& pin) {
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return false;
  unsigned int outLen = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(len), pin.data(), &outLen,
                             EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  return ok && outLen == pin.size();
}

// The BIO that carries records over the channel's transport.
TTlsChannel* ChannelOf(BIO* b) { return static_cast<TTlsChannel*>(BIO_get_data(b)); }

int BioWrite(BIO* b, const char* data, int len) {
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

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* TransportMethod() {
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

SSL_CTX* NewContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // Records may be written from a buffer that moves, a part at a time.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The dialogue ends with its own "quit"; a peer that just closes is an end of input.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (server) SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseTlsPin(std::string_view text, TTlsPin& pin) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() >= 7 && (text.substr(0, 7) == "sha256:" || text.substr(0, 7) == "SHA256:"))
    text.remove_prefix(7);
  // Colons stand between every two bytes or nowhere.
  std::string digits;
  const bool colons = text.size() == 3 * 32 - 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (colons && i % 3 == 2) {
      if (text[i] != ':') return false;
      continue;
    }
    digits += text[i];
  }
  TTlsPin out{};
  std::size_t n = 0;
  int high = -1;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0 || n == out.size()) return false;
    if (high < 0) {
      high = d;
    } else {
      out[n++] = static_cast<std::uint8_t>(high << 4 | d);
      high = -1;
    }
  }
  if (n != out.size() || high >= 0) return false;
  pin = out;
  return true;
}

std::string TlsPinText(const TTlsPin& pin) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "sha256:";
  for (std::uint8_t b : pin) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

TTlsContext::~TTlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

std::shared_ptr<TTlsContext> TTlsContext::ForClient(const std::string& caFile,
                                                    std::string& error) {
  std::shared_ptr<TTlsContext> c(new TTlsContext);
  SSL_CTX* ctx = NewContext(false);
  c->ctx_ = ctx;
  if (!ctx) {
    error = "TLS unavailable: " + LibraryReason();
    return nullptr;
  }
  const int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  if (ok != 1) {
    error = "cannot read the trusted authorities" + (caFile.empty() ? "" : " in " + caFile) +
            ": " + LibraryReason();
    return nullptr;
  }
  return c;
}

std::shared_ptr<TTlsContext> TTlsContext::ForServer(const std::string& certificateFile,
                                                    const std::string& keyFile,
                                                    std::string& error) {
  std::shared_ptr<TTlsContext> c(new TTlsContext);
  SSL_CTX* ctx = NewContext(true);
  c->ctx_ = ctx;
  c->server_ = true;
  if (!ctx) {
    error = "TLS unavailable: " + LibraryReason();
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1) {
    error = "cannot read the certificate " + certificateFile + ": " + LibraryReason();
    return nullptr;
  }
  const bool read = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  if (!read && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    error = "cannot read the key " + keyFile + ": " + LibraryReason();
    return nullptr;
  }
  if (!read || SSL_CTX_check_private_key(ctx) != 1) {
    error = "the key " + keyFile + " does not belong to the certificate " + certificateFile;
    LibraryReason();
    return nullptr;
  }
  return c;
}

bool TTlsContext::Describe(CertificateInfo& info) const {
  X509* cert = server_ ? SSL_CTX_get0_certificate(Ctx(*this)) : nullptr;
  if (!cert) return false;
  info = {};
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_DNS) {
        info.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName)));
      } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
        const unsigned char* a = ASN1_STRING_get0_data(n->d.iPAddress);
        info.names.push_back(std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                             std::to_string(a[2]) + "." + std::to_string(a[3]));
      }
    }
    GENERAL_NAMES_free(names);
  }
  if (info.names.empty()) {
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0)
      info.names.emplace_back(cn);
  }
  struct tm when {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) == 1) info.notAfter = timegm(&when);
  return KeyPin(cert, info.pin);
}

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
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  if (context_->IsServer())
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
}

TTlsChannel::~TTlsChannel() { SSL_free(static_cast<SSL*>(ssl_)); }

void TTlsChannel::ExpectServer(std::string_view host, const TTlsPin* pin) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (!ssl) return;
  const std::string name(host);
  if (pin) {
    havePin_ = true;
    pin_ = *pin;
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    LibraryReason();
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
}

long TTlsChannel::TransportReceive(char* data, std::size_t len, bool& retry) {
  const long n = transport_.receive(data, len);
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
  if (!failure_.empty()) return TTlsStep::Failed;
  const long verify = ssl && !SSL_is_server(ssl) ? SSL_get_verify_result(ssl) : X509_V_OK;
  const std::string reason = LibraryReason();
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
  return ssl_ && !failed_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0;
}

void TTlsChannel::Close() {
  SSL* ssl = static_cast<SSL*>(ssl_);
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
  X509* cert = ssl_ ? SSL_get0_peer_certificate(static_cast<SSL*>(ssl_)) : nullptr;
  return cert && KeyPin(cert, pin);
}

}  // namespace v6tunnel
