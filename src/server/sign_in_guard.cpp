#include "server/sign_in_guard.h"

#include <algorithm>
#include <vector>

namespace v6tunnel {

namespace {

std::string SourceKey(IPv4Value source) {
  return "s" + std::string(reinterpret_cast<const char*>(&source), sizeof source);
}

std::string UserKey(const std::string& user) { return "u" + user; }

}  // namespace

TSignInGuard::Admit TSignInGuard::Open(IPv4Value source) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = perSource_.find(source);
  if (it != perSource_.end() && it->second >= limits_.perSource) return Admit::PerSource;
  if (total_ >= limits_.total) return Admit::Total;
  ++perSource_[source];
  ++total_;
  return Admit::Ok;
}

void TSignInGuard::Close(IPv4Value source) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = perSource_.find(source);
  if (it == perSource_.end()) return;
  if (--it->second <= 0) perSource_.erase(it);
  --total_;
}

int TSignInGuard::Unauthenticated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

TSignInGuard::Record* TSignInGuard::Find(const std::string& key, TimePoint now) {
  auto it = records_.find(key);
  if (it == records_.end()) return nullptr;
  if (now - it->second.next > std::chrono::milliseconds(limits_.forgetMs)) {
    records_.erase(it);
    return nullptr;
  }
  return &it->second;
}

bool TSignInGuard::Schedule(IPv4Value source, const std::string& user, TimePoint now,
                            TimePoint& at) {
  std::lock_guard<std::mutex> lock(mu_);
  at = now;
  if (Record* r = Find(SourceKey(source), now)) at = std::max(at, r->next);
  if (!user.empty())
    if (Record* r = Find(UserKey(user), now)) at = std::max(at, r->next);
  return at - now <= std::chrono::milliseconds(limits_.delayMaxMs);
}

void TSignInGuard::Penalise(const std::string& key, TimePoint now) {
  Record* r = Find(key, now);
  if (!r) {
    if (records_.size() >= limits_.maxRecords) Prune(now);
    r = &records_[key];
    r->next = now;
  }
  ++r->failures;
  std::uint64_t delay = limits_.delayMs;
  for (int i = 1; i < r->failures && delay < limits_.delayMaxMs; ++i) delay *= 2;
  delay = std::min<std::uint64_t>(delay, limits_.delayMaxMs);
  r->next = std::max(r->next, now) + std::chrono::milliseconds(delay);
}

void TSignInGuard::Failed(IPv4Value source, const std::string& user, TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  Penalise(SourceKey(source), now);
  if (!user.empty()) Penalise(UserKey(user), now);
}

void TSignInGuard::Succeeded(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.erase(UserKey(user));
}

std::size_t TSignInGuard::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

// Drops forgotten records; when all are recent, the half whose waits end soonest.
void TSignInGuard::Prune(TimePoint now) {
  for (auto it = records_.begin(); it != records_.end();)
    it = now - it->second.next > std::chrono::milliseconds(limits_.forgetMs) ? records_.erase(it)
                                                                             : std::next(it);
  if (records_.size() < limits_.maxRecords) return;
  std::vector<TimePoint> ends;
  ends.reserve(records_.size());
  for (auto& [key, r] : records_) ends.push_back(r.next);
  auto mid = ends.begin() + static_cast<std::ptrdiff_t>(ends.size() / 2);
  std::nth_element(ends.begin(), mid, ends.end());
  for (auto it = records_.begin(); it != records_.end();)
    it = it->second.next <= *mid ? records_.erase(it) : std::next(it);
}

}  // namespace v6tunnel
