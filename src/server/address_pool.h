// The IPv6 pool: each user gets one /126 of the prefix, the server end at :1 and the client
// end at :2 of it. A user's block follows from a digest of the lowercased name, so it stays
// the same across sessions and restarts; a block taken by another user moves to the next.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "util/addrtext.h"
#include "util/short_string.h"

namespace v6tunnel {

struct TAddressPair {
  IPv6Address server{};
  IPv6Address client{};
};

class TAddressPool {
 public:
  TAddressPool(const IPv6Address& prefix, int length);
  // The user's pair (the same on every call for the same name, letter case of A-Z ignored);
  // false when every block belongs to other users.
  bool PairFor(const ShortString& user, TAddressPair& pair);
  std::uint64_t Blocks() const { return blocks_; }

 private:
  IPv6Address prefix_;
  std::uint64_t blocks_;  // /126 blocks in the prefix, capped at 2^62
  std::mutex mu_;
  std::map<std::string, std::uint64_t> byUser_;
  std::map<std::uint64_t, std::string> byBlock_;
};

}  // namespace v6tunnel
