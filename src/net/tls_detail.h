// Helpers the TLS context and channel share (OpenSSL types; only net's TLS files include it).
#pragma once

#include <openssl/x509.h>

#include <string>

#include "net/tls_channel.h"

namespace v6tunnel::tls_detail {

// The library's reason for the last failure, with its queue emptied.
std::string LibraryReason();
// The SHA-256 of the certificate's public key.
bool KeyPin(X509* cert, TTlsPin& pin);

}  // namespace v6tunnel::tls_detail
