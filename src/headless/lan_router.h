// Router mode: serves the routed prefix's first /64 on a LAN interface while the tunnel is
// up. It gives the interface the address <prefix>::1/64 (the rest of a shorter prefix is
// unreachable), lets IPv6 be forwarded between the LAN and the tunnel, and advertises itself as the
// LAN's router with the prefix for address autoconfiguration (and DNS servers) from a thread of its
// own, answering solicitations. Stop sends final advertisements with every lifetime 0, removes the
// address and puts back every setting as it found it.
#pragma once

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/routed_prefix.h"
#include "headless/lan_journal.h"
#include "headless/router_advert.h"
#include "platform/netlink.h"
#include "platform/router_socket.h"
#include "platform/service.h"

namespace v6tunnel {

class TLanRouter {
 public:
  explicit TLanRouter(TAdvertTiming timing = {}) : timing_(timing) {}
  ~TLanRouter() { Stop(); }
  TLanRouter(const TLanRouter&) = delete;
  TLanRouter& operator=(const TLanRouter&) = delete;

  // Serves `routed` (a /64 or shorter) on interface `lan` for the tunnel interface
  // `tunnelIfindex` of MTU `mtu`. False with the reason; then nothing is left changed.
  // A file that keeps what Start changed while it serves; before it changes anything, Start
  // puts back what such a file, left by a run that was killed, names.
  void SetJournal(std::string path) { journal_ = std::move(path); }
  bool Start(const std::string& lan, const TRoutedPrefix& routed, int tunnelIfindex, int mtu,
             const std::vector<IPv6Address>& dns, std::string& error);
  void Stop();
  bool Running() const { return running_; }
  // "2001:DB8:1::/64 on eth1".
  std::string Description() const;
  // Advertisements sent since Start (the final ones included).
  int Sent() const { return sent_.load(); }

 private:
  // Changes a setting, remembering what it was; false with the reason.
  bool Set(const std::string& name, const char* key, int value, std::string& error);
  bool EnableForwarding(const std::string& tunnel, std::string& error);
  void Restore();  // puts back every change, and removes the journal
  void Journal();  // writes the changes made so far to the journal
  void Run();
  void Advertise(bool final);
  std::uint32_t Between(std::uint32_t lowMs, std::uint32_t highMs);

  TAdvertTiming timing_;
  bool running_ = false;
  std::string lan_;
  int lanIndex_ = 0;
  TRouterAdvert advert_;
  // Settings, address and, for a prefix shorter than the LAN's /64, an unreachable route for
  // the rest of it (packets to it must not go back into the tunnel they came from).
  TLanChanges changes_;
  std::string journal_;
  platform::RouterSocket socket_;
  platform::WakeFd wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace v6tunnel
