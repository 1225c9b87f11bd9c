/*
 * Loads the two TC programs, writes one settings record into their table, attaches them to the
 * outer and TUN devices, and rewrites the record when a setting changes. Setters store a value
 * under mu_ and, once running_ is set, call Write, which builds the whole record anew from the
 * members. Over UDP a thread looks at the outer device's segmentation feature every second and
 * feeds its changes through Write too. Stop ends that thread before it closes what the thread
 * uses.
 */
#include "datapath/kernel_path.h"

#include <linux/types.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "datapath/bpf/tunnel_maps.h"
#include "platform/netlink.h"
#include "platform/privileges.h"

#if V6_HAVE_KERNEL_PATH
#include "tunnel_kern_image.h"
#endif

namespace v6tunnel::datapath {

bool KernelPath::Built() {
#if V6_HAVE_KERNEL_PATH
  return platform::TcProgramsBuilt();
#else
  return false;
#endif
}

int KernelPath::Start(const Config& config, std::string* why) {
  // Ends an earlier run first: assigning to watch_ while it still holds a joinable thread would
  // terminate the process.
  Stop();
  auto fail = [&](int rc, const std::string& text) {
    if (why) *why = text;
    programs_.Close();
    return rc;
  };
#if V6_HAVE_KERNEL_PATH
  if (!Built()) return fail(-ENOTSUP, "built without the BPF loader (libbpf)");
  if (!platform::HasCapability(platform::Capability::Bpf)) return fail(-EPERM, "no CAP_BPF");
  if (config.tunIfindex <= 0 || config.remoteV4 == 0 ||
      (config.udp && (config.localPort == 0 || config.remotePort == 0)))
    return fail(-EINVAL, "incomplete tunnel settings");
  int outer = 0;
  std::uint32_t source = 0;
  int rc = platform::Route4Get(config.remoteV4, &outer, &source);
  if (rc != 0) return fail(rc, "no route to the far end: " + platform::ErrorText(-rc));
  config_ = config;
  if (config_.localV4 == 0) config_.localV4 = source;
  if (config_.localV4 == 0) return fail(-EADDRNOTAVAIL, "no local address toward the far end");
  outerIfindex_ = outer;
  std::string reason;
  // Over UDP the programs follow whether the outer device cuts super-packets itself (a kernel
  // that does not name the feature leaves them carrying everything).
  bool watch = config_.udp && features_.Open("tx-udp_tnl-segmentation") == 0;
  // running_ is still false, so this only records the state, which the first Write then carries.
  // It locks mu_ itself, so the caller must not hold it.
  if (watch) CheckLink();
  rc = programs_.Load(kTunnelKernImage, sizeof kTunnelKernImage, &reason);
  if (rc != 0) return fail(rc, "the kernel refused the programs: " + reason);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The record goes in before the programs are attached, so the first packet they see finds it
    // filled.
    rc = Write();
  }
  if (rc != 0) return fail(rc, "configuring the programs: " + platform::ErrorText(-rc));
  rc = programs_.Attach("tunnel_in", outer, true, &reason);
  if (rc == 0) rc = programs_.Attach("tunnel_out", config.tunIfindex, false, &reason);
  if (rc != 0) return fail(rc, reason);
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = true;
    // Stop left this true; unless it is cleared here, Watch would return at once.
    stopping_ = false;
  }
  if (watch) {
    try {
      watch_ = std::thread([this] { Watch(); });
    } catch (const std::system_error&) {
      // No thread to spare: the device's present state holds.
    }
  }
  return 0;
#else
  (void)config;
  return fail(-ENOTSUP, "built without the kernel path's programs");
#endif
}

// The caller holds mu_. Addresses and ports go in as they are, in network order.
int KernelPath::Write() {
  tunnel_config c{};
  c.active = 1;
  c.udp = config_.udp ? 1 : 0;
  c.local_v4 = config_.localV4;
  c.remote_v4 = config_.remoteV4;
  c.local_port = config_.localPort;
  c.remote_port = config_.remotePort;
  c.outer_ifindex = static_cast<__u32>(outerIfindex_);
  c.tun_ifindex = static_cast<__u32>(config_.tunIfindex);
  std::memcpy(c.token, config_.token, sizeof c.token);
  std::memcpy(c.own_v6, ownV6_, sizeof c.own_v6);
  c.path_mtu = pathMtu_;
  c.tcp_data_to_user = tcpDataToUser_ ? 1 : 0;
  return programs_.Update("config", 0, &c);
}

void KernelPath::CheckLink() {
  int cuts = features_.Active(outerIfindex_);
  if (cuts < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // With cuts 0 the wanted value is true, with cuts 1 it is false; a state that has not changed
  // costs no table write.
  if (tcpDataToUser_ == (cuts == 0)) return;
  tcpDataToUser_ = cuts == 0;
  if (running_) Write();
}

void KernelPath::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(1));
    if (stopping_) break;
    // CheckLink takes mu_ itself and would deadlock under this lock. A stop during the check is
    // seen by the loop condition.
    lock.unlock();
    CheckLink();
    lock.lock();
  }
}

void KernelPath::SetLocalV6(const std::uint8_t address[16]) {
  std::lock_guard<std::mutex> lock(mu_);
  std::memcpy(ownV6_, address, 16);
  // Before Start the address is only kept; the Write in Start puts it in the record.
  if (running_) Write();
}

void KernelPath::SetPathMtu(int mtu) {
  std::lock_guard<std::mutex> lock(mu_);
  std::uint32_t value = mtu > 0 ? static_cast<std::uint32_t>(mtu) : 0;
  if (value == pathMtu_) return;
  pathMtu_ = value;
  if (running_) Write();
}

KernelPath::Figures KernelPath::Read() {
  auto get = [&](int which) {
    return programs_.SumPerCpu("stats", static_cast<std::uint32_t>(which));
  };
  // The order must match the members of Figures. The counters are read one after another, so under
  // traffic they are not one snapshot.
  return Figures{get(TUNNEL_STAT_OUT_PACKETS),
                 get(TUNNEL_STAT_OUT_BYTES),
                 get(TUNNEL_STAT_OUT_ERRORS),
                 get(TUNNEL_STAT_OUT_TO_USER),
                 get(TUNNEL_STAT_IN_PACKETS),
                 get(TUNNEL_STAT_IN_BYTES),
                 get(TUNNEL_STAT_IN_DROPPED),
                 get(TUNNEL_STAT_IN_ERRORS),
                 get(TUNNEL_STAT_IN_TO_USER),
                 get(TUNNEL_STAT_OUT_TO_SEGMENT),
                 TcpDataToUser()};
}

bool KernelPath::TcpDataToUser() {
  std::lock_guard<std::mutex> lock(mu_);
  return tcpDataToUser_;
}

void KernelPath::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    running_ = false;
  }
  wake_.notify_all();
  // Joined without mu_, which the watcher needs to finish, and before the closes below, since
  // CheckLink uses both programs_ and features_.
  if (watch_.joinable()) watch_.join();
  programs_.Close();
  features_.Close();
  outerIfindex_ = 0;
  tcpDataToUser_ = false;
}

}  // namespace v6tunnel::datapath
