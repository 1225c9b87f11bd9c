// Addresses and words from text, as tests read them from the server's replies. Header-only,
// for any suite.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "util/addrtext.h"

namespace v6tunnel::testing {

// An IPv4 address in network byte order (0 when the text is none).
inline std::uint32_t V4(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return a.s_addr;
}

inline IPv6Address V6(const std::string& text) {
  IPv6Address a{};
  inet_pton(AF_INET6, text.c_str(), a.bytes);
  return a;
}

// The words of a line, split at white space.
inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace v6tunnel::testing
