// Deterministic byte streams for bulk TCP tests: a sender writes stream `seed`, the receiver
// checks every byte against it. Header-only, for any suite.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace v6tunnel::testing {

// Bytes of a deterministic stream: position i of stream `seed`.
inline std::uint8_t StreamByte(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<std::uint8_t>(x >> (8 * (i % 8)));
}

// Sends `total` bytes of stream `seed` on fd; false on any error.
inline bool SendStream(int fd, std::uint64_t seed, std::size_t total) {
  std::vector<std::uint8_t> buf(100'000);  // not a multiple of any segment size
  for (std::size_t at = 0; at < total;) {
    std::size_t n = std::min(buf.size(), total - at);
    for (std::size_t i = 0; i < n; ++i) buf[i] = StreamByte(seed, at + i);
    for (std::size_t done = 0; done < n;) {
      ssize_t w = send(fd, buf.data() + done, n - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    at += n;
  }
  return true;
}

// Reads until end of stream; the number of bytes that matched stream `seed` before the first
// difference (or the end).
inline std::size_t ReceiveStream(int fd, std::uint64_t seed) {
  std::vector<std::uint8_t> buf(65536);
  std::size_t at = 0;
  for (;;) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) return at;
    for (ssize_t i = 0; i < r; ++i, ++at)
      if (buf[static_cast<std::size_t>(i)] != StreamByte(seed, at)) return at;
  }
}

}  // namespace v6tunnel::testing
