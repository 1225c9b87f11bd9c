/*
 * Keeps the sessions and finds them by number, by outer sender or by inner address. The number
 * table owns the sessions and the route table its entries; the prefix and sender tables only point
 * at sessions, so those entries must be dropped before a session is freed. Inner addresses are
 * matched with one hash map per prefix length, tried from the longest length in use to the
 * shortest. A count per length tells when that list of lengths has to be rebuilt.
 */
#include "engine/session_table.h"

#include <cstring>

namespace v6tunnel::engine {
namespace {

// Reads eight bytes with the first as the highest, so that a prefix is always the top bits of the
// number and Masked can cut it with a shift.
std::uint64_t Half(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool InPrefix(const std::uint8_t* addr, const std::uint8_t* prefix, int length) {
  int bytes = length / 8, bits = length % 8;
  if (std::memcmp(addr, prefix, static_cast<std::size_t>(bytes)) != 0) return false;
  // Whole bytes are compared first, then the remaining bits: length 44 means 5 bytes and 4 bits
  // with mask 0xF0. Returning here when no bits remain also keeps a /128 from reading a 17th byte.
  if (bits == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> bits);
  return ((addr[bytes] ^ prefix[bytes]) & mask) == 0;
}

bool LinkScopeDestination(const std::uint8_t* ip6) {
  const std::uint8_t* dst = ip6 + 24;
  // The destination starts at byte 24 of the IPv6 header. For multicast only the scope nibble is
  // compared, so ff12:: matches as ff02:: does; for unicast the top ten bits are, so febf::
  // matches and fec0:: does not.
  return (dst[0] == 0xFF && (dst[1] & 0x0F) == 0x02) || (dst[0] == 0xFE && (dst[1] & 0xC0) == 0x80);
}

void Session::OwnV6(std::uint8_t out[16]) { std::memcpy(out, own.data(), 16); }

void Session::Write(const datapath::VnetHdr* hdr, const std::uint8_t* pkt, std::size_t len) {
  host->FromHub(*this, hdr, pkt, len);
}

void Session::Moved() { host->Moved(*this); }

bool Session::PeerV6(std::uint8_t out[16]) {
  // Copied even when there is no address yet; the return value says whether it counts. It is all
  // zeros when SetAddress was given no remote address.
  std::memcpy(out, peer, 16);
  return haveAddress;
}

bool Session::OverUdp() const {
  datapath::UdpHub::Endpoint at;
  return hub && LatestEndpoint(&at);
}

// The length is clamped to 0..128, which keeps InPrefix within the 16 bytes of the pool.
SessionTable::SessionTable(const std::uint8_t pool[16], int poolLength)
    : poolLength_(poolLength < 0     ? 0
                  : poolLength > 128 ? 128
                                     : poolLength) {
  std::memcpy(pool_, pool, 16);
}

void SessionTable::SetRoutedPool(const std::uint8_t prefix[16], int length) {
  if (length < 0 || length > 128) return;
  std::memcpy(routedPool_, prefix, 16);
  routedLength_ = length;
}

bool SessionTable::InPool(const std::uint8_t addr[16], int length) const {
  // The prefix must be at least as long as the pool's: in a /48 pool a /40 is refused even when
  // its leading bits match.
  return length >= poolLength_ && length <= 128 && InPrefix(addr, pool_, poolLength_);
}

bool SessionTable::InRoutedPool(const std::uint8_t addr[16], int length) const {
  return routedLength_ >= 0 && length >= routedLength_ && length <= 128 &&
         InPrefix(addr, routedPool_, routedLength_);
}

Session* SessionTable::Add(std::unique_ptr<Session> s) {
  // Numbers move forward past those still held. With 2 and 3 given out and 3 removed, the next
  // session is 4, not 3.
  while (nextIface_ <= kLoopbackInterface || sessions_.count(nextIface_))
    nextIface_ = nextIface_ <= kLoopbackInterface ? kLoopbackInterface + 1 : nextIface_ + 1;
  s->id = nextIface_++;
  Session* made = s.get();
  sessions_.emplace(made->id, std::move(s));
  return made;
}

Session* SessionTable::Find(std::int32_t id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

std::unique_ptr<Session> SessionTable::Take(std::int32_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  std::unique_ptr<Session> s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

std::vector<std::int32_t> SessionTable::Ids() const {
  std::vector<std::int32_t> ids;
  ids.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) ids.push_back(id);
  return ids;
}

// Clears the bits after the prefix, so all addresses in it give the same key. Length 48 keeps the
// top 48 bits of h and zeroes l; length 68 keeps h whole and the top 4 bits of l. Lengths 0, 64
// and 128 are handled apart, since they would otherwise need a shift by 64, which C++ leaves
// undefined.
SessionTable::Key SessionTable::Masked(const std::uint8_t* addr, int length) {
  std::uint64_t h = Half(addr), l = Half(addr + 8);
  if (length < 64) {
    h = length == 0 ? 0 : h & (~0ull << (64 - length));
    l = 0;
  } else if (length < 128) {
    l = length == 64 ? 0 : l & (~0ull << (128 - length));
  }
  return Key{h, l};
}

void SessionTable::UsedLengths() {
  usedLengths_.clear();
  for (int length = 128; length >= 0; --length)
    if (prefixUse_[length]) usedLengths_.push_back(length);
}

Session* SessionTable::ByDestination(const std::uint8_t addr[16]) const {
  // The first hit is the longest match, because usedLengths_ runs downwards. With lengths 128, 64
  // and 48 in use, a lookup takes three probes at most.
  for (int length : usedLengths_) {
    auto it = byPrefix_[length].find(Masked(addr, length));
    if (it != byPrefix_[length].end()) return it->second;
  }
  return nullptr;
}

bool SessionTable::Taken(const std::uint8_t prefix[16], int length) const {
  return byPrefix_[length].count(Masked(prefix, length)) != 0;
}

bool SessionTable::AddPrefix(const std::uint8_t prefix[16], int length, Session* s) {
  byPrefix_[length][Masked(prefix, length)] = s;
  // Only the first entry of a length changes the list; later ones of the same length leave it
  // alone.
  if (++prefixUse_[length] != 1) return false;
  UsedLengths();
  return true;
}

bool SessionTable::DropPrefix(const std::uint8_t prefix[16], int length, Session* s,
                              bool* dropped) {
  *dropped = false;
  auto it = byPrefix_[length].find(Masked(prefix, length));
  // A missing entry or another session's leaves the count untouched.
  if (it == byPrefix_[length].end() || it->second != s) return false;
  byPrefix_[length].erase(it);
  *dropped = true;
  if (--prefixUse_[length] != 0) return false;
  UsedLengths();
  return true;
}

const std::vector<Session*>* SessionTable::ByOuter(std::uint32_t remoteV4) const {
  auto it = byOuter_.find(remoteV4);
  // Points into the table, so it is good only while the caller's lock keeps the list from
  // changing.
  return it == byOuter_.end() ? nullptr : &it->second;
}

void SessionTable::AddOuter(std::uint32_t remoteV4, Session* s) { byOuter_[remoteV4].push_back(s); }

bool SessionTable::DropOuter(Session* s) {
  if (!s->sock) return false;
  auto it = byOuter_.find(s->remoteV4);
  if (it == byOuter_.end()) return false;
  auto& list = it->second;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] != s) continue;
    list[i] = list.back();
    list.pop_back();
    break;
  }
  // An empty list is erased, so ByOuter returns null rather than an empty list for a sender with
  // no sessions.
  if (list.empty()) byOuter_.erase(it);
  return true;
}

std::int32_t SessionTable::AddRoute(const std::uint8_t prefix[16], int length, Session* s) {
  std::unique_ptr<RouteEntry> r(new RouteEntry{{}, length, s});
  std::memcpy(r->prefix, prefix, 16);
  // Handles stay above 0, because Engine::AddRoute returns 0 for a refused route.
  while (nextRoute_ <= 0 || routes_.count(nextRoute_))
    nextRoute_ = nextRoute_ <= 0 ? 1 : nextRoute_ + 1;
  std::int32_t handle = nextRoute_++;
  s->routes.push_back(handle);
  routes_.emplace(handle, std::move(r));
  return handle;
}

RouteEntry* SessionTable::Route(std::int32_t handle) const {
  auto it = routes_.find(handle);
  return it == routes_.end() ? nullptr : it->second.get();
}

// Frees the entry only; its prefix and the handle in the session's list are the caller's to drop.
void SessionTable::EraseRoute(std::int32_t handle) { routes_.erase(handle); }

}  // namespace v6tunnel::engine
