/*
 * Keeps four linked views of the waiting connections: entries by id, counts per source, a record
 * per /24 and the /24s ordered by count. Open adds to them all, Busy and Idle move a connection
 * out of and into its /24's idle set, and Close removes it. Public methods lock; private ones
 * expect the lock held. Open only names an evicted id, so ending that connection is up to the
 * caller.
 */
#include "server/sign_in_slots.h"

namespace v6tunnel {

std::uint32_t TSignInSlots::NetworkOf(IPv4Value source) {
  // Network byte order: the first three bytes are the /24.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&source);
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
}

void TSignInSlots::Count(std::uint32_t network, int delta) {
  Network& n = networks_[network];
  // The count is part of the set's key, so the old pair must go before the count changes.
  crowded_.erase({n.count, network});
  n.count += delta;
  if (n.count > 0) {
    crowded_.insert({n.count, network});
  } else {
    networks_.erase(network);
  }
}

// Passes over a /24 whose connections are all busy. 0 means none, which is why no id may be 0.
std::uint64_t TSignInSlots::Victim() const {
  for (auto it = crowded_.rbegin(); it != crowded_.rend(); ++it) {
    const Network& n = networks_.at(it->second);
    if (!n.idle.empty()) return n.idle.begin()->second;
  }
  return 0;
}

void TSignInSlots::Remove(std::map<std::uint64_t, Entry>::iterator it) {
  const Entry& e = it->second;
  // This must precede Count, which may erase the network; indexing afterwards would create an
  // empty one.
  if (e.idle) networks_[e.network].idle.erase({e.since, it->first});
  auto s = perSource_.find(e.source);
  if (s != perSource_.end() && --s->second <= 0) perSource_.erase(s);
  Count(e.network, -1);
  entries_.erase(it);
}

TSignInSlots::Admit TSignInSlots::Open(std::uint64_t id, IPv4Value source, TimePoint now,
                                       std::uint64_t& evicted) {
  std::lock_guard<std::mutex> lock(mu_);
  evicted = 0;
  const std::uint32_t network = NetworkOf(source);
  auto s = perSource_.find(source);
  // The source's own limits come first, so a source over them cannot push anyone out.
  if (s != perSource_.end() && s->second >= limits_.perSource) return Admit::PerSource;
  auto n = networks_.find(network);
  if (n != networks_.end() && n->second.count >= limits_.perNetwork) return Admit::PerNetwork;
  if (static_cast<int>(entries_.size()) >= limits_.total) {
    evicted = Victim();
    if (evicted == 0) return Admit::Total;
    Remove(entries_.find(evicted));
  }
  Entry& e = entries_[id];
  e.source = source;
  e.network = network;
  e.since = now;
  // Looked up anew, since Remove may have erased what s and n point to.
  ++perSource_[source];
  Count(network, +1);
  networks_[network].idle.insert({now, id});
  return Admit::Ok;
}

void TSignInSlots::Busy(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.idle) return;
  networks_[it->second.network].idle.erase({it->second.since, id});
  it->second.idle = false;
}

void TSignInSlots::Idle(std::uint64_t id, TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Network& n = networks_[it->second.network];
  // The set is keyed by the old time, so this comes before since is changed.
  if (it->second.idle) n.idle.erase({it->second.since, id});
  it->second.idle = true;
  it->second.since = now;
  n.idle.insert({now, id});
}

void TSignInSlots::Close(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) Remove(it);
}

int TSignInSlots::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(entries_.size());
}

}  // namespace v6tunnel
