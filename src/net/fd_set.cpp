/*
 * Implements fixed-size socket sets and a select call on top of the platform's poll. select merges
 * the three sets into one poll list with a single entry per socket, polls once, then shrinks the
 * caller's sets to the sockets that are ready. On failure it returns before touching the sets.
 */
#include <vector>

#include "net/socket_links.h"
#include "net/win_sock.h"
#include "platform/sockets.h"

namespace v6tunnel {
namespace {

constexpr std::uint32_t kFdSetSize = 64;

std::uint32_t CountOf(const TFdSet& set) noexcept {
  // Clamps the count, so a set whose Count was filled in by hand cannot drive the loops past 64
  // handles.
  return set.Count < kFdSetSize ? set.Count : kFdSetSize;
}

}  // namespace

void FdZero(TFdSet& set) noexcept { set.Count = 0; }

void FdSet(TFdSet& set, TSocket s) noexcept {
  // A duplicate or a 65th socket is dropped silently.
  if (FdIsSet(set, s) || set.Count >= kFdSetSize) return;
  set.Handles[set.Count++] = s;
}

bool FdIsSet(const TFdSet& set, TSocket s) noexcept {
  for (std::uint32_t i = 0; i < CountOf(set); ++i) {
    if (set.Handles[i] == s) return true;
  }
  return false;
}

namespace winsock {

int select(int /*nfds*/, TFdSet* readSet, TFdSet* writeSet, TFdSet* exceptSet,
           const TTimeVal* timeout) noexcept {
  TFdSet* sets[3] = {readSet, writeSet, exceptSet};
  std::vector<platform::SocketPollEntry> entries;
  try {
    // Room for 3 * 64 = 192 entries is taken up front, so push_back below cannot reallocate or
    // throw inside this noexcept function.
    entries.reserve(3 * kFdSetSize);
  } catch (...) {
    net_detail::SetLastSocketError(WSAENOBUFS);
    return SocketError;
  }
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    for (std::uint32_t i = 0; i < CountOf(*sets[k]); ++i) {
      TSocket s = sets[k]->Handles[i];
      platform::SocketPollEntry* e = nullptr;
      for (auto& x : entries) {
        if (x.fd == s) e = &x;
      }
      if (!e) {
        entries.push_back(platform::SocketPollEntry{s, false, false, false, false, false, false});
        e = &entries.back();
      }
      (k == 0 ? e->wantRead : k == 1 ? e->wantWrite : e->wantExcept) = true;
    }
  }
  long long us = -1;
  if (timeout) {
    if (timeout->Sec < 0 || timeout->Usec < 0) {
      net_detail::SetLastSocketError(WSAEINVAL);
      return SocketError;
    }
    // Widened before multiplying: 3000 s is 3000000000 us, too large for 32 bits. A null timeout
    // keeps -1.
    us = static_cast<long long>(timeout->Sec) * 1000000 + timeout->Usec;
  }
  int rc = platform::SocketPoll(entries.data(), entries.size(), us);
  if (rc < 0) {
    net_detail::SetLastSocketError(-rc);
    return SocketError;
  }
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    TFdSet& set = *sets[k];
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < CountOf(set); ++i) {
      for (const auto& x : entries) {
        bool ready = k == 0 ? x.canRead : k == 1 ? x.canWrite : x.hasExcept;
        // Entries are unique by socket, so kept never passes i and compacting in place overwrites
        // no unread handle.
        if (x.fd == set.Handles[i] && ready) set.Handles[kept++] = set.Handles[i];
      }
    }
    set.Count = kept;
  }
  return rc;
}

}  // namespace winsock
}  // namespace v6tunnel
