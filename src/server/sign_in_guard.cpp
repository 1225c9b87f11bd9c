/*
 * Spaces out password guesses by keeping, per key, the time before which no attempt is checked.
 * The caller asks Schedule for a turn before checking a password, then reports the result to
 * Failed or Succeeded. Penalise moves a record's time forward, and the latest time among the
 * matching records decides the turn. The public methods take the mutex; the private ones rely on
 * it being held.
 */
#include "server/sign_in_guard.h"

#include <algorithm>
#include <vector>

namespace v6tunnel {

namespace {

using std::chrono::milliseconds;

std::string SourceKey(IPv4Value source) {
  return "s" + std::string(reinterpret_cast<const char*>(&source), sizeof source);
}

// The address has a fixed width, so the name after it cannot be confused with address bytes.
std::string PairKey(IPv4Value source, const std::string& user) {
  return "p" + std::string(reinterpret_cast<const char*>(&source), sizeof source) + user;
}

std::string UserKey(const std::string& user) { return "u" + user; }

int CeilSeconds(std::chrono::steady_clock::duration d) {
  return static_cast<int>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count()));
}

}  // namespace

// Quiet time is counted from the end of the wait, not from the failure. Erasing one map record
// leaves pointers to the others valid, so Schedule may hold several results.
TSignInGuard::Record* TSignInGuard::Find(const std::string& key, TimePoint now) {
  auto it = records_.find(key);
  if (it == records_.end()) return nullptr;
  if (now - it->second.next > milliseconds(limits_.forgetMs)) {
    records_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// With the defaults, failures 1, 2, 3 give 2, 4, 8 s and the sixth is cut from 64 to 60 s.
// Doubling stops at the ceiling, so a large count cannot overflow.
milliseconds TSignInGuard::Delay(int failures, std::uint32_t ceilingMs) const {
  std::uint64_t delay = limits_.delayMs;
  for (int i = 1; i < failures && delay < ceilingMs; ++i) delay *= 2;
  return milliseconds(std::min<std::uint64_t>(delay, ceilingMs));
}

TSignInGuard::Turn TSignInGuard::Schedule(IPv4Value source, const std::string& user,
                                          TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  Turn turn;
  turn.at = now;
  Record* shared[2] = {Find(SourceKey(source), now),
                       user.empty() ? nullptr : Find(UserKey(user), now)};
  if (!user.empty())
    if (Record* r = Find(PairKey(source, user), now)) turn.at = std::max(turn.at, r->next);
  for (Record* r : shared)
    if (r) turn.at = std::max(turn.at, r->next);
  // A fourth failure of a pair means 16 s, over the 10 s hold: refused. Returning here leaves the
  // records untouched, so refused attempts do not lengthen the line.
  if (turn.at - now > milliseconds(std::min(limits_.holdMaxMs, limits_.delayMaxMs))) {
    turn.refused = true;
    turn.seconds = CeilSeconds(turn.at - now);
    return turn;
  }
  // A name under attack lets one attempt through per wait, whenever it comes; an address only
  // while its failures are recent (other users behind it are spaced no longer): the next waits
  // behind this one.
  const std::uint32_t ceiling = std::min(limits_.delayMaxMs, limits_.sharedMaxMs);
  const bool recent = shared[0] && now - shared[0]->last < milliseconds(limits_.delayMaxMs);
  // With a wait of 4 s and a delay of 4 s, three attempts at once get 4 s, 8 s and a refusal at 12
  // s.
  for (Record* r : shared)
    if (r && (r == shared[1] || recent))
      r->next = std::max(r->next, turn.at + Delay(r->failures, ceiling));
  return turn;
}

void TSignInGuard::Penalise(const std::string& key, std::uint32_t ceilingMs, TimePoint now) {
  Record* r = Find(key, now);
  if (!r) {
    if (records_.size() >= limits_.maxRecords) Prune(now);
    r = &records_[key];
    r->next = now;
  }
  ++r->failures;
  r->last = now;
  // The maximum keeps places Schedule has already given out.
  r->next = std::max(r->next, now + Delay(r->failures, ceilingMs));
}

void TSignInGuard::Failed(IPv4Value source, const std::string& user, TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint32_t shared = std::min(limits_.delayMaxMs, limits_.sharedMaxMs);
  Penalise(SourceKey(source), shared, now);
  if (user.empty()) return;
  Penalise(UserKey(user), shared, now);
  Penalise(PairKey(source, user), limits_.delayMaxMs, now);
}

void TSignInGuard::Succeeded(IPv4Value source, const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.erase(UserKey(user));
  records_.erase(PairKey(source, user));
}

std::size_t TSignInGuard::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

// Drops forgotten records; when all are recent, the half whose waits end soonest.
void TSignInGuard::Prune(TimePoint now) {
  for (auto it = records_.begin(); it != records_.end();)
    it =
        now - it->second.next > milliseconds(limits_.forgetMs) ? records_.erase(it) : std::next(it);
  if (records_.size() < limits_.maxRecords) return;
  std::vector<TimePoint> ends;
  ends.reserve(records_.size());
  for (auto& [key, r] : records_) ends.push_back(r.next);
  // The median record goes too, so room is made even when all are recent.
  auto mid = ends.begin() + static_cast<std::ptrdiff_t>(ends.size() / 2);
  std::nth_element(ends.begin(), mid, ends.end());
  for (auto it = records_.begin(); it != records_.end();)
    it = it->second.next <= *mid ? records_.erase(it) : std::next(it);
}

}  // namespace v6tunnel
