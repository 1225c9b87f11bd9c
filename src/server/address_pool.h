// The IPv6 pool: each user gets one /126 of the prefix, the server end at :1 and the client
// end at :2 of it. A user's block follows from a digest of the lowercased name, so it stays
// the same across sessions and restarts; a block taken by another user moves to the next.
// A block is held while a session of its user exists; a released block stays the user's
// until the pool has no unused block left, then the one released longest ago goes to a new
// user. The prefix pool hands out whole blocks of another length (a /64 of a /48) by the same
// rules.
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
  // blockLength: the length of each user's block (126 for address pairs), at least `length`.
  TAddressPool(const IPv6Address& prefix, int length, int blockLength = 126);
  // Holds the user's pair (letter case of A-Z ignored) until Release; the same pair on every
  // call while the block stays the user's. False when every block is held by other users.
  bool Acquire(const ShortString& user, TAddressPair& pair);
  // The same for the whole block: its first address.
  bool AcquireBlock(const ShortString& user, IPv6Address& block);
  // The user's session ended: the block may go to another user once the pool is full.
  void Release(const ShortString& user);
  std::uint64_t Blocks() const { return blocks_; }
  std::uint64_t HeldBlocks() const;

 private:
  struct Block {
    std::string user;
    bool held = false;
    std::uint64_t releasedAt = 0;  // key in released_ while not held
  };
  std::uint64_t Home(const std::string& key) const;
  // The user's block index, held; false when none is free.
  bool Take(const ShortString& user, std::uint64_t& index);

  IPv6Address prefix_;
  int shift_;             // host bits of a block
  std::uint64_t blocks_;  // blocks in the prefix, capped at 2^62
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> byUser_;  // every block's user, held or not
  std::map<std::uint64_t, Block> byBlock_;
  std::map<std::uint64_t, std::uint64_t> released_;  // release order -> block, oldest first
  std::uint64_t releases_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace v6tunnel
