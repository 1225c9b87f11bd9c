/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes each pair as PEM files. An
 * authority signs its own certificate in the constructor and keeps it with its key until the
 * destructor, so that Issue can sign server certificates with them; SelfSigned needs no authority.
 * Both go through MakeCertificate, which builds and signs, and then Save, which writes the files
 * and takes the pin from the public key. The server key and certificate are freed once saved, so
 * callers work with the files and the pin.
 */
#include "tls_certs_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace v6tunnel::testing {
namespace {

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Looks at the characters only: digits and dots make an address, one letter makes a host name.
bool IsDotted(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

// The context names issuer and subject because values such as "hash" and "keyid" are worked out
// from those certificates. X509_add_ext stores a copy, so the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuerKey` as `issuer` (null: itself).
X509* MakeCertificate(EVP_PKEY* key, const std::string& commonName,
                      const std::vector<std::string>& names, bool authority, X509* issuer,
                      EVP_PKEY* issuerKey, long from, long until) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the positive serial fits in eight encoded bytes, without a leading zero
  // byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Both dates are offsets in seconds from now; a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), until);
  // Has to come before the subject key identifier below, which is a hash of this key.
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : cert;
  if (authority) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, so the authority's certificate must already carry
  // one.
  if (issuer) AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const std::string& n : names)
    san += std::string(san.empty() ? "" : ",") + (IsDotted(n) ? "IP:" : "DNS:") + n;
  if (!san.empty()) AddExtension(cert, signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

// Either pointer may be null, and that part is then left out. The directory must exist already.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// The pin is the SHA-256 of the DER-encoded public key structure, not of the whole certificate, so
// another certificate for the same key has the same pin. i2d allocates the buffer when given a
// null pointer, hence the free.
TTlsPin PinOf(X509* cert) {
  TTlsPin pin{};
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned int n = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), pin.data(), &n, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return pin;
}

TestCertificate Save(const std::string& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
  TestCertificate out;
  out.certificateFile = dir + "/" + stem + ".pem";
  out.keyFile = dir + "/" + stem + ".key";
  WritePem(out.certificateFile, cert, nullptr);
  WritePem(out.keyFile, nullptr, key);
  chmod(out.keyFile.c_str(), 0600);  // as a key should be kept
  out.pin = PinOf(cert);
  return out;
}

}  // namespace

TestAuthority::TestAuthority(const std::string& dir, const std::string& stem) : dir_(dir) {
  EVP_PKEY* key = NewKey();
  // Valid from a day ago for another 30 days, which covers the default dates of Issue.
  X509* cert = MakeCertificate(key, stem + " test authority", {}, true, nullptr, nullptr, -86400,
                               30 * 86400);
  key_ = key;
  cert_ = cert;
  file_ = Save(dir, stem + "-ca", cert, key).certificateFile;
}

TestAuthority::~TestAuthority() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

// The common name is the first of the names, or the stem if there are none. Using a stem twice in
// one directory overwrites the earlier files.
TestCertificate TestAuthority::Issue(const std::string& stem, const std::vector<std::string>& names,
                                     long fromSeconds, long untilSeconds) const {
  EVP_PKEY* key = NewKey();
  X509* cert = MakeCertificate(key, names.empty() ? stem : names.front(), names, false,
                               static_cast<X509*>(cert_), static_cast<EVP_PKEY*>(key_), fromSeconds,
                               untilSeconds);
  TestCertificate out = Save(dir_, stem, cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TestCertificate TestAuthority::SelfSigned(const std::string& dir, const std::string& stem,
                                          const std::vector<std::string>& names) {
  EVP_PKEY* key = NewKey();
  X509* cert = MakeCertificate(key, names.empty() ? stem : names.front(), names, false, nullptr,
                               nullptr, -3600, 365 * 86400);
  TestCertificate out = Save(dir, stem, cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace v6tunnel::testing
