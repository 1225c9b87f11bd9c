// Keep-alives that prove their sender holds the session's key (exported from the TLS session
// of the sign-in, RFC 8446 §7.5): the token, a counter that only grows, and a MAC over both.
// An on-path party that saw the token but not the key cannot make one, nor replay an old one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datapath/udp_frame.h"

namespace v6tunnel::datapath {

constexpr std::size_t kKeepAliveKeyLen = 32;
constexpr std::size_t kKeepAliveMacLen = 16;
// Shorter than any token-framed IPv6 packet, so never taken for one.
constexpr std::size_t kKeyedKeepAliveLen = kTokenLen + 8 + kKeepAliveMacLen;
// The exporter label both ends derive the key with.
constexpr char kKeepAliveKeyLabel[] = "EXPORTER-v6tunnel-keep-alive";

// token | counter (big-endian) | HMAC-SHA256(key, token | counter) cut to 16 bytes.
void BuildKeyedKeepAlive(const std::uint8_t token[kTokenLen],
                         const std::uint8_t key[kKeepAliveKeyLen], std::uint64_t counter,
                         std::uint8_t out[kKeyedKeepAliveLen]);
// True with the counter when the frame is a keyed keep-alive whose MAC verifies under key.
bool CheckKeyedKeepAlive(const std::uint8_t* frame, std::size_t len,
                         const std::uint8_t key[kKeepAliveKeyLen], std::uint64_t* counter);

}  // namespace v6tunnel::datapath
