/*
 * Makes this machine the router of a LAN for a routed prefix, and takes it all back at the stop.
 * Start opens the socket, switches forwarding on, adds the address and the unreachable route, and
 * only then starts the thread that advertises. Each change is noted in changes_, from which
 * Restore undoes a failed Start as well as a normal Stop. The thread alone sends while it runs;
 * Stop joins it before it sends the final advertisements itself.
 */
#include "headless/lan_router.h"

#include <net/if.h>

#include <chrono>
#include <cstring>

#include "platform/datafile.h"
#include "platform/files.h"
#include "platform/netlink.h"

namespace v6tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Takes an error number of either sign, since the platform calls return it negated.
std::string Errno(int rc) { return std::strerror(rc < 0 ? -rc : rc); }

std::string NameOf(int ifindex) {
  char name[IF_NAMESIZE] = {};
  return ifindex > 0 && if_indextoname(static_cast<unsigned>(ifindex), name) ? name : "";
}

}  // namespace

// The length is always 64, the network served, even when the routed prefix is shorter.
std::string TLanRouter::Description() const {
  TRoutedPrefix p{advert_.prefix, 64};
  return p.Text() + " on " + lan_;
}

// A setting that already has the wanted value is neither written nor noted, so the undo leaves it
// alone. The old value is noted before the write and dropped again if the write fails.
bool TLanRouter::Set(const std::string& name, const char* key, int value, std::string& error) {
  int old = 0;
  int rc = platform::Ip6ConfRead(name, key, &old);
  if (rc == 0 && old != value) {
    changes_.settings.push_back({name, key, old});
    rc = platform::Ip6ConfWrite(name, key, value);
    if (rc != 0) changes_.settings.pop_back();
  }
  if (rc != 0) error = "net.ipv6.conf." + name + "." + key + ": " + Errno(rc);
  return rc == 0;
}

// The LAN side acts as a router (its neighbour advertisements say so). Packets are forwarded
// from the LAN and from the tunnel only: where the kernel cannot forward per interface, the
// machine's switch goes on, and every interface's own switch is put back at the stop.
bool TLanRouter::EnableForwarding(const std::string& tunnel, std::string& error) {
  if (!Set(lan_, "forwarding", 1, error)) return false;
  int probe = 0;
  if (platform::Ip6ConfRead(lan_, "force_forwarding", &probe) == 0)
    return Set(lan_, "force_forwarding", 1, error) && Set(tunnel, "force_forwarding", 1, error);
  // Writing "all" overwrites the switch of every interface, so each one's value is noted first.
  // Undone backwards, "all" goes back first, then each interface's own value. The LAN's entry from
  // the first Set comes last: if it was 0 before, the loop noted 1 for it, and the undo writes 1
  // and then the original 0.
  for (const std::string& name : platform::Ip6ConfNames()) {
    int value = 0;
    if (name != "all" && platform::Ip6ConfRead(name, "forwarding", &value) == 0)
      changes_.settings.push_back({name, "forwarding", value});
  }
  return Set("all", "forwarding", 1, error);
}

// The record is emptied so that a second call undoes nothing twice. The journal goes last, so that
// a run killed during the undo still leaves it for the next.
void TLanRouter::Restore() {
  UndoLanChanges(changes_);
  changes_ = TLanChanges{};
  if (!journal_.empty()) platform::DeleteFile(journal_);
}

void TLanRouter::Journal() {
  if (!journal_.empty()) WriteLanJournal(journal_, changes_);
}

// The checks up to the prefix length return directly, as this call has changed nothing of its own
// yet. Every later failure must go through fail, which closes the socket and restores.
bool TLanRouter::Start(const std::string& lan, const TRoutedPrefix& routed, int tunnelIfindex,
                       int mtu, const std::vector<IPv6Address>& dns, std::string& error) {
  Stop();
  // What a killed run left changed goes back first, so that what is found is the machine's own.
  if (!journal_.empty()) UndoLanJournal(journal_);
  lan_ = lan;
  changes_ = TLanChanges{};
  changes_.lan = lan;
  lanIndex_ = platform::LinkIndexOf(lan);
  const std::string tunnel = NameOf(tunnelIfindex);
  if (lanIndex_ <= 0) {
    error = "no interface " + lan;
    return false;
  }
  if (lanIndex_ == tunnelIfindex || tunnel.empty()) {
    error = lan + " is the tunnel itself";
    return false;
  }
  // A prefix longer than 64 holds no whole /64, which address autoconfiguration needs.
  if (routed.length <= 0 || routed.length > 64) {
    error = "the routed prefix " + routed.Text() + " cannot serve a network";
    return false;
  }
  // The prefix's first /64; the router is its ::1.
  advert_ = TRouterAdvert{};
  advert_.prefix = routed.prefix;
  // Clears the host half: for 2001:db8:1::/48 the LAN gets 2001:db8:1::/64 and the router
  // 2001:db8:1::1.
  std::memset(advert_.prefix.bytes + 8, 0, 8);
  IPv6Address address = advert_.prefix;
  address.bytes[15] = 1;
  // 1280 is the least MTU IPv6 allows on a link; a smaller value is passed on as 0.
  advert_.mtu = mtu >= 1280 ? static_cast<std::uint32_t>(mtu) : 0;
  advert_.haveMac = platform::LinkHardwareAddress(lanIndex_, advert_.mac) == 0;
  advert_.dns = dns;
  auto fail = [&](const std::string& why) {
    error = why;
    socket_.Close();
    Restore();
    return false;
  };
  if (int rc = socket_.Open(lanIndex_); rc != 0)
    return fail("cannot advertise on " + lan + ": " + Errno(rc));
  std::string why;
  const bool forwarding = EnableForwarding(tunnel, why);
  // Written before the result is checked, because a failed EnableForwarding may have changed some
  // settings already.
  Journal();
  if (!forwarding) return fail("cannot forward: " + why);
  if (int rc = platform::Addr6Add(lanIndex_, address.bytes, 64, nullptr); rc != 0)
    return fail("cannot add " + IPv6ToText(address.bytes).str() + "/64 to " + lan + ": " +
                Errno(rc));
  // Noted only once the address was added, so that a failed add does not make Restore remove an
  // address this run did not set.
  changes_.address = address;
  changes_.haveAddress = true;
  Journal();
  // The LAN's /64 is the more specific route and still wins; only the other addresses of the
  // prefix, such as 2001:db8:1:5::1 of a /48, meet the unreachable route.
  if (routed.length < 64) {
    platform::Route6& rest = changes_.rest;
    rest = platform::Route6{};
    std::memcpy(rest.destination, routed.prefix.bytes, 16);
    rest.prefixLength = routed.length;
    rest.unreachable = true;
    if (int rc = platform::Route6Add(rest); rc != 0)
      return fail("cannot route the rest of " + routed.Text() + ": " + Errno(rc));
    changes_.haveRest = true;
    Journal();
  }
  stop_ = false;
  sent_ = 0;
  // A wake left over from an earlier Stop would end the new thread's first wait.
  wake_.Drain();
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("no thread: ") + e.what());
  }
  // Set only when the thread exists, as Stop joins it whenever this is true.
  running_ = true;
  return true;
}

// Does nothing when not running, so Start and the destructor may call it freely. The join comes
// before the final advertisements, so that no periodic one with full lifetimes can follow them.
void TLanRouter::Stop() {
  if (!running_) return;
  stop_ = true;
  wake_.Wake();
  thread_.join();
  // RFC 4861 §6.2.5: final advertisements, so that hosts drop this router at once.
  for (int i = 0; i < 3; ++i) Advertise(true);
  socket_.Close();
  Restore();
  running_ = false;
}

void TLanRouter::Advertise(bool final) {
  TRouterAdvert a = advert_;
  a.routerLifetime = final ? 0 : timing_.routerLifetime;
  a.validLifetime = final ? 0 : timing_.validLifetime;
  a.preferredLifetime = final ? 0 : timing_.preferredLifetime;
  a.dnsLifetime = final ? 0 : timing_.dnsLifetime;
  const std::vector<std::uint8_t> m = BuildRouterAdvert(a);
  // Counts only what the socket accepted.
  if (socket_.Send(m.data(), m.size()) == 0) ++sent_;
}

// Both ends are included. An empty or reversed range gives lowMs, since the distribution requires
// low <= high.
std::uint32_t TLanRouter::Between(std::uint32_t lowMs, std::uint32_t highMs) {
  if (highMs <= lowMs) return lowMs;
  return std::uniform_int_distribution<std::uint32_t>(lowMs, highMs)(rng_);
}

// RFC 4861 §6.2.4 and §6.2.6: advertisements at random intervals (the first few sooner), and
// a multicast answer to each solicitation within a short random delay, no two closer than the
// least gap.
void TLanRouter::Run() {
  auto next = Clock::now();
  auto last = next - std::chrono::milliseconds(timing_.multicastGapMs);
  int count = 0;
  std::uint8_t buf[1500], from[16];
  while (!stop_) {
    const auto now = Clock::now();
    if (now >= next) {
      Advertise(false);
      last = now;
      ++count;
      std::uint32_t wait = Between(timing_.minIntervalMs, timing_.maxIntervalMs);
      // count already includes the advertisement just sent: with an initialCount of 3, the waits
      // after the first and second are capped, the one after the third is not.
      if (count < timing_.initialCount) wait = std::min(wait, timing_.initialIntervalMs);
      next = now + std::chrono::milliseconds(wait);
      continue;
    }
    // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until the time
    // comes.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int r = socket_.Wait(wake_.fd(), static_cast<int>(left));
    if (r == 2 || r < 0) break;
    if (r != 1) continue;
    // Empties the socket's queue, so that a burst of solicitations is handled in one go and shares
    // the next advertisement.
    for (long n; (n = socket_.Receive(buf, sizeof buf, from)) != -EAGAIN && n != -EWOULDBLOCK;) {
      if (n < 0) break;
      if (!ValidRouterSolicitation(buf, static_cast<std::size_t>(n), from)) continue;
      auto answer = Clock::now() + std::chrono::milliseconds(Between(0, timing_.solicitedDelayMs));
      // If the gap is 3000 ms, the last advertisement went out 1000 ms ago and the random delay is
      // 200 ms, the answer is due in 2000 ms. The min below means a solicitation can bring the
      // next advertisement forward but never put it off.
      answer = std::max(answer, last + std::chrono::milliseconds(timing_.multicastGapMs));
      next = std::min(next, answer);
    }
  }
}

}  // namespace v6tunnel
