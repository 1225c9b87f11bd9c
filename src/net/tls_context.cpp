/*
 * Builds the OpenSSL contexts behind TTlsContext and turns public keys into pins and back to text.
 * ForClient and ForServer both start from NewContext, which sets the shared protocol and session
 * rules, then load their trust store or certificate and key. Each failure is reported through the
 * error string, with OpenSSL's own reason taken from its per-thread error queue by LibraryReason.
 * Describe reads a server certificate back and uses KeyPin to compute its pin.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "net/tls_channel.h"
#include "net/tls_detail.h"

namespace v6tunnel {
namespace tls_detail {

// Pops oldest first and keeps only that first entry, but loops on until the queue is empty: a
// leftover entry could be mistaken for the cause of a later call's failure. An empty queue gives
// an empty text.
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

bool KeyPin(X509* cert, TTlsPin& pin) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output itself, so it must go back through OPENSSL_free.
  // Hashing the key alone lets a certificate renewed with the same key keep its pin.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return false;
  unsigned int outLen = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(len), pin.data(), &outLen, EVP_sha256(),
                             nullptr) == 1;
  OPENSSL_free(der);
  return ok && outLen == pin.size();
}

}  // namespace tls_detail

namespace {

using tls_detail::KeyPin;
using tls_detail::LibraryReason;

SSL_CTX* Ctx(const TTlsContext& c) { return static_cast<SSL_CTX*>(c.Native()); }

SSL_CTX* NewContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // Records may be written from a buffer that moves, a part at a time.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The dialogue ends with its own "quit"; a peer that just closes is an end of input.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // With no session cache, and no tickets from the server, there is nothing to resume, so a
  // handshake with our server is a full one that presents its certificate.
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

// Writes pin only once the whole text has parsed; on false the caller's value is untouched.
bool ParseTlsPin(std::string_view text, TTlsPin& pin) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() >= 7 && (text.substr(0, 7) == "sha256:" || text.substr(0, 7) == "SHA256:"))
    text.remove_prefix(7);
  // Colons stand between every two bytes or nowhere.
  std::string digits;
  // 32 pairs and 31 colons make 95 characters, with colons at indexes 2, 5, up to 92. In a text of
  // another length a colon reaches HexDigit and is refused.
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
    // The size test stops a 65th digit before it could start a byte beyond the array.
    if (d < 0 || n == out.size()) return false;
    if (high < 0) {
      high = d;
    } else {
      // Digits '9' and 'f' give 9 << 4 | 15 = 159.
      out[n++] = static_cast<std::uint8_t>(high << 4 | d);
      high = -1;
    }
  }
  // 63 digits end here with n = 31 and a high half still waiting; 62 end with n = 31 and none.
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

std::shared_ptr<TTlsContext> TTlsContext::ForClient(const std::string& caFile, std::string& error) {
  std::shared_ptr<TTlsContext> c(new TTlsContext);
  SSL_CTX* ctx = NewContext(false);
  // Stored before the first check, so an early return frees the context through the destructor,
  // which also copes with null.
  c->ctx_ = ctx;
  if (!ctx) {
    error = "TLS unavailable: " + LibraryReason();
    return nullptr;
  }
  const int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  if (ok != 1) {
    error = "cannot read the trusted authorities" + (caFile.empty() ? "" : " in " + caFile) + ": " +
            LibraryReason();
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
  // OpenSSL compares the key with the certificate already loaded, so a mismatch shows up as a
  // failed read; that is why the certificate goes first. Peeking leaves the queue intact for
  // LibraryReason.
  if (!read && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    error = "cannot read the key " + keyFile + ": " + LibraryReason();
    return nullptr;
  }
  if (!read || SSL_CTX_check_private_key(ctx) != 1) {
    error = "the key " + keyFile + " does not belong to the certificate " + certificateFile;
    // Called only to empty the queue; the message above already says enough.
    LibraryReason();
    return nullptr;
  }
  return c;
}

bool TTlsContext::Describe(CertificateInfo& info) const {
  // Borrowed from the context, so it is not freed here.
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
  // Also reached when the extension exists but holds neither DNS names nor IPv4 addresses.
  if (info.names.empty()) {
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0)
      info.names.emplace_back(cn);
  }
  struct tm when {};
  // The broken-down time is in UTC, hence timegm and not mktime; notAfter stays 0 if conversion
  // fails.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) == 1) info.notAfter = timegm(&when);
  return KeyPin(cert, info.pin);
}

}  // namespace v6tunnel
