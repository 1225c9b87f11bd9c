/*
 * Loads the server engine's kernel programs and keeps their maps in step with the sessions user
 * space holds. Start loads, configures and attaches to the TUN device, then Watch adds outer
 * devices; the setters write single map entries by slot or key, and Read takes the counters back.
 * A second thread copies the kernel's learnt path MTUs into a map once a second. That thread and
 * the session setters share slotRemote_, remotes_ and mtuStop_ under mtuMu_; the other members are
 * not locked.
 */
#include "datapath/engine_path.h"

#include <linux/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "datapath/bpf/engine_maps.h"
#include "platform/netlink.h"
#include "platform/privileges.h"

#if V6_HAVE_KERNEL_PATH
#include "engine_kern_image.h"
#endif

namespace v6tunnel::datapath {

namespace {

// Clears the bits past length, so that setting and dropping a prefix reach the same entry whatever
// host bits the caller leaves in. With length 61, byte 7 is masked with 0xf8 and bytes 8 to 15
// become 0. Expects length from 0 to 128.
engine_prefix PrefixKey(const std::uint8_t prefix[16], int length) {
  engine_prefix key{};
  key.len = static_cast<__u32>(length);
  std::memcpy(key.addr, prefix, 16);
  for (int bit = length; bit < 128; ++bit)
    key.addr[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return key;
}

// The bytes are copied as they lie, so the key matches the token's wire order on any host.
std::uint64_t TokenKey(const std::uint8_t token[8]) {
  std::uint64_t key;
  std::memcpy(&key, token, sizeof key);
  return key;
}

}  // namespace

bool EnginePath::Built() {
#if V6_HAVE_KERNEL_PATH
  return platform::TcProgramsBuilt();
#else
  return false;
#endif
}

// An estimate, growing linearly with slots. With 4 CPUs a slot takes 64 bytes of session, 4 * 40
// of counters and 204 of hash entries: 428 in all.
std::size_t EnginePath::MemoryFor(std::uint32_t slots) {
  long cpus = sysconf(_SC_NPROCESSORS_CONF);
  // sysconf gives -1 on failure, which would turn into a huge size below.
  if (cpus < 1) cpus = 1;
  // Array values are 8-byte aligned; a hash element carries about 48 bytes of its own.
  const std::size_t session = (sizeof(engine_session) + 7) / 8 * 8;
  const std::size_t counts = sizeof(engine_counts) * static_cast<std::size_t>(cpus);
  const std::size_t hashed =
      (48 + sizeof(engine_prefix) + 8) + (48 + sizeof(engine_sender) + 8) + (48 + 8 + 8);
  return static_cast<std::size_t>(slots) * (session + counts + hashed);
}

// Begins with Stop, which also clears the hub and the prefix lengths, so SetHub and SetLengths
// belong after it. On failure everything done so far is undone through Stop.
int EnginePath::Start(int tunIfindex, std::uint32_t slots, std::string* why) {
  Stop();
  auto fail = [&](int rc, const std::string& text) {
    if (why) *why = text;
    Stop();
    return rc;
  };
#if V6_HAVE_KERNEL_PATH
  if (!Built()) return fail(-ENOTSUP, "built without the BPF loader (libbpf)");
  if (!platform::HasCapability(platform::Capability::Bpf)) return fail(-EPERM, "no CAP_BPF");
  if (tunIfindex <= 0 || slots == 0) return fail(-EINVAL, "no device or no sessions");
  // A slot has at most one far end, so path_mtus needs no more entries than there are slots.
  const platform::TcPrograms::MapSize sizes[] = {{"sessions", slots},     {"counts", slots},
                                                 {"prefixes", 2 * slots}, {"senders", slots},
                                                 {"tokens", slots},       {"path_mtus", slots}};
  std::string reason;
  int rc = programs_.Load(kEngineKernImage, sizeof kEngineKernImage, &reason, sizes,
                          sizeof sizes / sizeof sizes[0]);
  if (rc != 0) return fail(rc, "the kernel refused the programs: " + reason);
  slots_ = slots;
  tunIfindex_ = tunIfindex;
  // Written before attaching, since the egress program can run on packets as soon as it is
  // attached.
  rc = WriteConfig();
  if (rc != 0) return fail(rc, "configuring the programs: " + platform::ErrorText(-rc));
  rc = programs_.Attach("engine_out", tunIfindex, false, &reason);
  if (rc != 0) return fail(rc, reason);
  try {
    slotRemote_.assign(slots, 0);
    // Stop leaves this true, and the watcher would end at once. No lock is needed while no watcher
    // exists.
    mtuStop_ = false;
    mtuWatch_ = std::thread([this] { WatchPathMtus(); });
  } catch (const std::exception&) {
    return fail(-EAGAIN, "no thread for the path-MTU watcher");
  }
  running_ = true;
  return 0;
#else
  (void)tunIfindex;
  (void)slots;
  return fail(-ENOTSUP, "built without the kernel path's programs");
#endif
}

void EnginePath::Stop() {
  {
    std::lock_guard<std::mutex> lock(mtuMu_);
    mtuStop_ = true;
  }
  mtuWake_.notify_all();
  // Joined without holding mtuMu_, which the watcher needs to finish, and before the clearing
  // below, because the watcher uses mirrored_ and programs_ without a lock.
  if (mtuWatch_.joinable()) mtuWatch_.join();
  slotRemote_.clear();
  remotes_.clear();
  mirrored_.clear();
  programs_.Close();
  running_ = false;
  slots_ = 0;
  tunIfindex_ = 0;
  hubV4_ = 0;
  hubPort_ = 0;
  lengths_.clear();
  watched_.clear();
}

int EnginePath::Watch(int outerIfindex, std::string* why) {
  if (!running_) return -EBADF;
  if (std::find(watched_.begin(), watched_.end(), outerIfindex) != watched_.end()) return 0;
  // Room is made first so that push_back cannot throw once the program is attached, which would
  // leave the device attached but unrecorded.
  watched_.reserve(watched_.size() + 1);
  int rc = programs_.Attach("engine_in", outerIfindex, true, why);
  if (rc == 0) watched_.push_back(outerIfindex);
  return rc;
}

int EnginePath::WriteConfig() {
  engine_config c{};
  c.tun_ifindex = static_cast<__u32>(tunIfindex_);
  c.udp_v4 = hubV4_;
  c.udp_port = hubPort_;
  for (int length : lengths_) {
    if (c.lengths == ENGINE_MAX_LENGTHS) break;
    c.length[c.lengths++] = static_cast<__u32>(length);
  }
  return programs_.Update("config", 0, &c);
}

int EnginePath::SetHub(std::uint32_t v4, std::uint16_t port) {
  hubV4_ = v4;
  hubPort_ = port;
  return running_ ? WriteConfig() : 0;
}

// Only the first ENGINE_MAX_LENGTHS are kept and compared, so a change further down the list
// writes nothing.
int EnginePath::SetLengths(const std::vector<int>& longestFirst) {
  std::vector<int> first(longestFirst.begin(),
                         longestFirst.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                    longestFirst.size(), ENGINE_MAX_LENGTHS)));
  if (first == lengths_) return 0;
  lengths_ = std::move(first);
  return running_ ? WriteConfig() : 0;
}

// Replaces the whole entry, so merged_at also returns to 0. An inactive session's far end is not
// watched for path MTUs.
int EnginePath::SetSession(std::uint32_t slot, const Session& s) {
  if (!running_ || slot >= slots_) return -EINVAL;
  engine_session v{};
  v.active = s.active ? 1 : 0;
  v.udp = s.udp ? 1 : 0;
  v.local_v4 = s.localV4;
  v.remote_v4 = s.remoteV4;
  v.local_port = s.localPort;
  v.remote_port = s.remotePort;
  v.outer_ifindex = static_cast<__u32>(s.outerIfindex);
  v.mtu = s.mtu;
  std::memcpy(v.token, s.token, sizeof v.token);
  std::memcpy(v.own_v6, s.ownV6, sizeof v.own_v6);
  SetRemote(slot, s.active ? s.remoteV4 : 0);
  return programs_.Update("sessions", slot, &v);
}

// Empties the slot and its counters for the next session. Prefixes, senders and tokens that point
// at the slot stay until dropped by their own calls.
int EnginePath::ClearSession(std::uint32_t slot) {
  if (!running_ || slot >= slots_) return -EINVAL;
  engine_session none{};
  SetRemote(slot, 0);
  int rc = programs_.Update("sessions", slot, &none);
  int cleared = programs_.ReadPerCpu("counts", slot, &scratch_);
  if (cleared > 0) {
    // The read has sized scratch_ to one value per CPU, which is the form an update of a per-CPU
    // map takes.
    std::fill(scratch_.begin(), scratch_.end(), 0);
    cleared = programs_.UpdateKey("counts", &slot, scratch_.data());
  }
  return rc != 0 ? rc : cleared;
}

int EnginePath::SetPrefix(const std::uint8_t prefix[16], int length, std::uint32_t slot) {
  if (!running_) return -EBADF;
  engine_prefix key = PrefixKey(prefix, length);
  __u32 value = slot;
  return programs_.UpdateKey("prefixes", &key, &value);
}

int EnginePath::DropPrefix(const std::uint8_t prefix[16], int length) {
  if (!running_) return -EBADF;
  engine_prefix key = PrefixKey(prefix, length);
  return programs_.DeleteKey("prefixes", &key);
}

int EnginePath::SetSender(std::uint32_t remoteV4, std::uint32_t localV4, std::uint32_t slot) {
  if (!running_) return -EBADF;
  engine_sender key{remoteV4, localV4};
  __u32 value = slot == kNoSlot ? ENGINE_SHARED_SENDER : slot;
  return programs_.UpdateKey("senders", &key, &value);
}

int EnginePath::DropSender(std::uint32_t remoteV4, std::uint32_t localV4) {
  if (!running_) return -EBADF;
  engine_sender key{remoteV4, localV4};
  return programs_.DeleteKey("senders", &key);
}

int EnginePath::SetToken(const std::uint8_t token[8], std::uint32_t slot) {
  if (!running_) return -EBADF;
  std::uint64_t key = TokenKey(token);
  __u32 value = slot;
  return programs_.UpdateKey("tokens", &key, &value);
}

int EnginePath::DropToken(const std::uint8_t token[8]) {
  if (!running_) return -EBADF;
  std::uint64_t key = TokenKey(token);
  return programs_.DeleteKey("tokens", &key);
}

EnginePath::Counts EnginePath::Read(std::uint32_t slot) {
  Counts sum;
  if (!running_ || slot >= slots_) return sum;
  std::vector<unsigned char> values;
  int cpus = programs_.ReadPerCpu("counts", slot, &values);
  for (int i = 0; i < cpus; ++i) {
    engine_counts c;
    // Each CPU's value is 40 bytes, already a multiple of the 8 that the kernel rounds to, so CPU
    // 2's starts at byte 80.
    std::memcpy(&c, values.data() + static_cast<std::size_t>(i) * sizeof c, sizeof c);
    sum.outPackets += c.out_packets;
    sum.outBytes += c.out_bytes;
    sum.inPackets += c.in_packets;
    sum.inBytes += c.in_bytes;
    sum.dropped += c.dropped;
  }
  return sum;
}

// Counts the slots using each far end: with two sessions behind one address, clearing the first
// leaves 1 and clearing the second removes it. An unchanged address returns early, so that
// rewriting a session does not count it twice.
void EnginePath::SetRemote(std::uint32_t slot, std::uint32_t remoteV4) {
  std::lock_guard<std::mutex> lock(mtuMu_);
  if (slot >= slotRemote_.size() || slotRemote_[slot] == remoteV4) return;
  if (std::uint32_t old = slotRemote_[slot]; old != 0) {
    auto it = remotes_.find(old);
    if (it != remotes_.end() && --it->second <= 0) remotes_.erase(it);
  }
  slotRemote_[slot] = remoteV4;
  if (remoteV4 != 0) ++remotes_[remoteV4];
}

void EnginePath::WatchPathMtus() {
  std::unique_lock<std::mutex> lock(mtuMu_);
  while (!mtuStop_) {
    mtuWake_.wait_for(lock, std::chrono::seconds(1), [this] { return mtuStop_; });
    if (mtuStop_) break;
    // MirrorPathMtus takes the same mutex itself, and session changes need not wait for its route
    // listing.
    lock.unlock();
    MirrorPathMtus();
    lock.lock();
  }
}

// The kernel's route exceptions toward the sessions' far ends, written where they changed and
// removed where they expired.
void EnginePath::MirrorPathMtus() {
  std::vector<std::pair<std::uint32_t, int>> learnt;
  // A failed listing keeps the entries as they are; taken as empty, it would delete them all.
  if (platform::Route4PathMtus(&learnt) != 0) return;
  std::unordered_map<std::uint32_t, std::uint32_t> now;
  {
    std::lock_guard<std::mutex> lock(mtuMu_);
    for (const auto& [v4, mtu] : learnt) {
      if (!remotes_.count(v4)) continue;
      auto [it, added] = now.emplace(v4, static_cast<std::uint32_t>(mtu));
      // An address listed more than once gets its smallest MTU: 1480 and 1400 give 1400.
      if (!added && it->second > static_cast<std::uint32_t>(mtu))
        it->second = static_cast<std::uint32_t>(mtu);
    }
  }
  // Stale entries go before new ones are added, so that a full table has room. Far ends no longer
  // in remotes_ go here too.
  for (auto it = mirrored_.begin(); it != mirrored_.end();) {
    if (now.count(it->first)) {
      ++it;
      continue;
    }
    programs_.DeleteKey("path_mtus", &it->first);
    it = mirrored_.erase(it);
  }
  for (const auto& [v4, mtu] : now) {
    auto it = mirrored_.find(v4);
    if (it != mirrored_.end() && it->second == mtu) continue;
    // Recorded only when written, so a refused update is tried again on the next pass.
    if (programs_.UpdateKey("path_mtus", &v4, &mtu) == 0) mirrored_[v4] = mtu;
  }
}

}  // namespace v6tunnel::datapath
