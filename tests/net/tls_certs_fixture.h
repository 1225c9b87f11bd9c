// Certificates made at run time for the TLS tests: a test authority, server certificates it
// issues (names, dates) and self-signed ones, written as PEM files into a directory.
#pragma once

#include <string>
#include <vector>

#include "net/tls_channel.h"

namespace v6tunnel::testing {

struct TestCertificate {
  std::string certificateFile, keyFile;
  TTlsPin pin{};  // of its public key
};

class TestAuthority {
 public:
  // A new authority in `dir` (files <stem>-ca.pem and <stem>-ca.key).
  TestAuthority(const std::string& dir, const std::string& stem);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;
  const std::string& file() const { return file_; }
  // A server certificate for `names` (host names, or dotted IPv4 addresses as IP names),
  // valid from `fromSeconds` to `untilSeconds` relative to now.
  TestCertificate Issue(const std::string& stem, const std::vector<std::string>& names,
                        long fromSeconds = -3600, long untilSeconds = 86400) const;
  // A certificate that signs itself.
  static TestCertificate SelfSigned(const std::string& dir, const std::string& stem,
                                    const std::vector<std::string>& names);

 private:
  std::string dir_, file_;
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
};

}  // namespace v6tunnel::testing
