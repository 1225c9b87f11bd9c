/*
 * Builds and checks a fixed-length frame, with both sides running Mac over the same leading
 * kSigned bytes, so they agree on what is covered. The checker hands back the counter; comparing
 * it with earlier ones is the caller's part.
 */
#include "datapath/keyed_keepalive.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace v6tunnel::datapath {
namespace {

constexpr std::size_t kSigned = kTokenLen + 8;

bool Mac(const std::uint8_t* signedPart, const std::uint8_t key[kKeepAliveKeyLen],
         std::uint8_t out[kKeepAliveMacLen]) {
  std::uint8_t full[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 yields 32 bytes, of which the first 16 are kept; on failure out is left untouched.
  if (!HMAC(EVP_sha256(), key, kKeepAliveKeyLen, signedPart, kSigned, full, &len) ||
      len < kKeepAliveMacLen)
    return false;
  for (std::size_t i = 0; i < kKeepAliveMacLen; ++i) out[i] = full[i];
  return true;
}

}  // namespace

void BuildKeyedKeepAlive(const std::uint8_t token[kTokenLen],
                         const std::uint8_t key[kKeepAliveKeyLen], std::uint64_t counter,
                         std::uint8_t out[kKeyedKeepAliveLen]) {
  for (std::size_t i = 0; i < kTokenLen; ++i) out[i] = token[i];
  // Highest byte first: counter 258 ends in the bytes 1, 2.
  for (std::size_t i = 0; i < 8; ++i)
    out[kTokenLen + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  if (!Mac(out, key, out + kSigned))
    for (std::size_t i = 0; i < kKeepAliveMacLen; ++i) out[kSigned + i] = 0;
}

bool CheckKeyedKeepAlive(const std::uint8_t* frame, std::size_t len,
                         const std::uint8_t key[kKeepAliveKeyLen], std::uint64_t* counter) {
  // The exact length is checked before any byte is read.
  if (len != kKeyedKeepAliveLen) return false;
  std::uint8_t want[kKeepAliveMacLen];
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (!Mac(frame, key, want) || CRYPTO_memcmp(want, frame + kSigned, kKeepAliveMacLen) != 0)
    return false;
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < 8; ++i) c = c << 8 | frame[kTokenLen + i];
  *counter = c;
  return true;
}

}  // namespace v6tunnel::datapath
