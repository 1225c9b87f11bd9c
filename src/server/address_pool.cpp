/*
 * Assigns each user name a block index and computes addresses from it. Take makes the choice under
 * the mutex, and the two Acquire methods then do the address arithmetic outside it, on members
 * that are not changed after construction. byUser_ and byBlock_ mirror each other and keep
 * released blocks too, while released_ holds just the idle ones in order of release.
 */
#include "server/address_pool.h"

#include "crypto/md5.h"
#include "util/strstuff.h"

namespace v6tunnel {

namespace {

// The address of block `index` (blocks of 2^shift addresses), plus `host` in its host bits.
IPv6Address BlockAddress(const IPv6Address& prefix, std::uint64_t index, int shift, unsigned host) {
  IPv6Address a = prefix;
  // For shift 2, index 3 and host 1 this is 12 + 1 = 13, so the address ends in ::d. The loop adds
  // it to the prefix from the last byte up, carrying into the next.
  unsigned __int128 add = (static_cast<unsigned __int128>(index) << shift) | host;
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    unsigned sum = a.bytes[i] + static_cast<unsigned>(add & 0xFF) + carry;
    a.bytes[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
    add >>= 8;
  }
  return a;
}

}  // namespace

TAddressPool::TAddressPool(const IPv6Address& prefix, int length, int blockLength)
    : prefix_(prefix), shift_(128 - blockLength) {
  int bits = blockLength < length ? 0 : blockLength - length;
  // A /48 cut into /64 blocks has 16 bits, thus 65536 blocks. The cap keeps the shift within 64
  // bits.
  blocks_ = bits >= 62 ? (std::uint64_t{1} << 62) : (std::uint64_t{1} << bits);
}

std::uint64_t TAddressPool::Home(const std::string& key) const {
  std::uint8_t d[16];
  MD5Buffer(key.data(), static_cast<std::int32_t>(key.size()), d);
  std::uint64_t h = 0;
  // Takes the first eight digest bytes, highest first. Another order or digest would move users to
  // other blocks after a restart.
  for (int i = 0; i < 8; ++i) h = (h << 8) | d[i];
  return h % blocks_;
}

bool TAddressPool::Acquire(const ShortString& user, TAddressPair& pair) {
  std::uint64_t index;
  if (!Take(user, index)) return false;
  pair.server = BlockAddress(prefix_, index, shift_, 1);
  pair.client = BlockAddress(prefix_, index, shift_, 2);
  return true;
}

bool TAddressPool::AcquireBlock(const ShortString& user, IPv6Address& block) {
  std::uint64_t index;
  if (!Take(user, index)) return false;
  block = BlockAddress(prefix_, index, shift_, 0);
  return true;
}

bool TAddressPool::Take(const ShortString& user, std::uint64_t& index) {
  std::string key(LowerStr(user).view());
  std::lock_guard<std::mutex> lock(mu_);
  auto known = byUser_.find(key);
  if (known != byUser_.end()) {
    index = known->second;
  } else if (byBlock_.size() < blocks_) {
    // A block nobody has had yet, from the name's digest on.
    index = Home(key);
    while (byBlock_.count(index)) index = (index + 1) % blocks_;
    // The search ended because fewer than blocks_ entries exist. Both maps are written together so
    // that they stay mirrored.
    byBlock_[index].user = key;
    byUser_[key] = index;
  } else if (!released_.empty()) {
    // Full: the block released longest ago changes hands.
    index = released_.begin()->second;
    Block& b = byBlock_[index];
    // The former user's entry must go before the name is overwritten, or two names would lead to
    // one block.
    byUser_.erase(b.user);
    b.user = key;
    byUser_[key] = index;
  } else {
    return false;
  }
  Block& b = byBlock_[index];
  // Holds are not counted: a second Take for a held block changes nothing, and one Release ends
  // the hold.
  if (!b.held) {
    if (b.releasedAt) released_.erase(b.releasedAt);
    b.releasedAt = 0;
    b.held = true;
    ++held_;
  }
  return true;
}

void TAddressPool::Release(const ShortString& user) {
  std::string key(LowerStr(user).view());
  std::lock_guard<std::mutex> lock(mu_);
  auto known = byUser_.find(key);
  if (known == byUser_.end()) return;
  Block& b = byBlock_[known->second];
  // A repeated Release must not lower held_ twice or queue the block again.
  if (!b.held) return;
  b.held = false;
  // Counting from 1 leaves 0 to mean that the block is not in released_.
  b.releasedAt = ++releases_;
  released_[b.releasedAt] = known->second;
  --held_;
}

std::uint64_t TAddressPool::HeldBlocks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

}  // namespace v6tunnel
