/*
 * Receives every session's datagrams on one thread and hands the inner packets to the Member their
 * token selects. Receive reads a batch and locks the table, Handle splits glued datagrams, and
 * HandleFrame runs each frame through endpoint checks, Unframe and the device write. Switch keeps
 * current_, own_ and offloads_ in step with the member being served, flushing the merge before
 * they change. Member callbacks run with mu_ held, so they must not call Join, Leave, KeyMember or
 * Members.
 */
#include "datapath/udp_hub.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/packet_io.h"
#include "platform/sockets.h"

namespace v6tunnel::datapath {
namespace {

constexpr std::size_t kBatch = platform::kMaxBatch;
constexpr std::size_t kMaxDatagram = 65536;

// The token's bytes in host order, copied because a frame inside a glued datagram may be
// unaligned. The value is just a table key, so byte order doesn't matter.
std::uint64_t Key(const std::uint8_t* token) {
  std::uint64_t key;
  std::memcpy(&key, token, sizeof key);
  return key;
}

}  // namespace

bool UdpHub::Member::LatestEndpoint(Endpoint* out) const {
  std::uint64_t packed = endpoint_.load(std::memory_order_acquire);
  if (packed == 0) return false;
  // Undoes v4 << 16 | port: the shift drops the port's 16 bits, and the cast below keeps only
  // those.
  out->v4 = static_cast<std::uint32_t>(packed >> 16);
  out->port = static_cast<std::uint16_t>(packed);
  return true;
}

// Everything the receiving thread works in.
struct UdpHub::Buffers {
  explicit Buffers(UdpHub* hub)
      : data(new std::uint8_t[kBatch * kMaxDatagram]),
        merge([](void* ctx, const VnetHdr& hdr, const std::uint8_t* pkt,
                 std::size_t len) { static_cast<UdpHub*>(ctx)->current_->Write(&hdr, pkt, len); },
              hub) {
    // Each datagram gets a fixed slice of the one block; slice 2 starts at byte 131072.
    for (std::size_t i = 0; i < kBatch; ++i) {
      d[i].data = data.get() + i * kMaxDatagram;
      capacity[i] = kMaxDatagram;
    }
  }
  std::unique_ptr<std::uint8_t[]> data;
  platform::Datagram d[kBatch];
  std::size_t capacity[kBatch];
  std::uint8_t answer[kTokenLen];
  Coalescer merge;
};

UdpHub::UdpHub() = default;
UdpHub::~UdpHub() { Stop(); }

int UdpHub::Open(std::uint32_t localV4, std::uint16_t port) {
  if (sock_ >= 0) return -EBUSY;
  int sock = platform::UdpOpen(localV4, port, 0, 0);
  if (sock < 0) return sock;
  // Released first if the process is killed, so that a restart gets the port at once.
  sock = platform::SocketToTop(sock);
  // Without receive offload every datagram still arrives, one at a time.
  platform::UdpSetGro(sock, true);
  sock_ = sock;
  port_ = platform::LocalPort(sock);
  return 0;
}

int UdpHub::Start() {
  if (sock_ < 0) return -EBADF;
  if (thread_.joinable()) return 0;
  int stop = platform::StopSignalOpen();
  if (stop < 0) return stop;
  try {
    bufs_ = std::make_unique<Buffers>(this);
  } catch (const std::bad_alloc&) {
    // stop_ isn't set yet, so Stop would not find this descriptor; it has to be closed here.
    platform::Close(stop);
    return -ENOMEM;
  }
  stop_ = stop;
  try {
    thread_ = std::thread([this] { Receive(); });
  } catch (const std::system_error&) {
    platform::Close(stop_);
    stop_ = -1;
    bufs_.reset();
    return -EAGAIN;
  }
  return 0;
}

void UdpHub::Stop() {
  // The thread uses both descriptors and the buffers, so it must have ended before they are closed
  // and freed. The table is left alone: members stay joined until they leave.
  if (thread_.joinable()) {
    platform::StopSignal(stop_);
    thread_.join();
  }
  platform::Close(stop_);
  platform::Close(sock_);
  stop_ = sock_ = -1;
  port_ = 0;
  bufs_.reset();
}

UdpHub::Figures UdpHub::figures() const {
  return Figures{received_.load(), keepAlives_.load(), unknownToken_.load(), challenges_.load(),
                 moves_.load(),    unproven_.load()};
}

std::size_t UdpHub::Members() const {
  std::lock_guard<std::mutex> lock(mu_);
  return members_.size();
}

bool UdpHub::NewToken(std::uint8_t token[kTokenLen]) {
  do {
    if (platform::RandomBytes(token, kTokenLen) != 0) return false;
  } while (Key(token) == 0);
  return true;
}

void UdpHub::TokenText(const std::uint8_t token[kTokenLen], char out[2 * kTokenLen + 1]) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kTokenLen; ++i) {
    out[2 * i] = kDigits[token[i] >> 4];
    out[2 * i + 1] = kDigits[token[i] & 15];
  }
  out[2 * kTokenLen] = '\0';
}

int UdpHub::Join(const std::uint8_t token[kTokenLen], Member* member) {
  if (!member || !token || Key(token) == 0) return -EINVAL;
  std::lock_guard<std::mutex> lock(mu_);
  if (member->joined_) return -EINVAL;
  try {
    // Inserting comes first, so a token in use or a failed allocation leaves the member's own
    // state untouched.
    if (!members_.emplace(Key(token), member).second) return -EEXIST;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  std::memcpy(member->token_, token, kTokenLen);
  member->endpoint_.store(0);
  member->roam_.Reset();
  member->joined_ = true;
  // A member that joins again starts without a key; KeyMember has to follow each Join.
  member->keyed_ = false;
  member->counter_ = 0;
  return 0;
}

int UdpHub::KeyMember(const std::uint8_t token[kTokenLen],
                      const std::uint8_t key[kKeepAliveKeyLen]) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = members_.find(Key(token));
  if (it == members_.end()) return -ENOENT;
  // counter_ is kept, so keep-alives under a new key must still count above the highest one taken.
  std::memcpy(it->second->key_, key, kKeepAliveKeyLen);
  it->second->keyed_ = true;
  return 0;
}

void UdpHub::Leave(Member* member) {
  if (!member) return;
  // Waits for a batch in progress. Between batches current_ is null, so nothing refers to the
  // member once it is out of the table.
  std::lock_guard<std::mutex> lock(mu_);
  if (!member->joined_) return;
  members_.erase(Key(member->token_));
  member->joined_ = false;
}

void UdpHub::Receive() {
  Buffers& b = *bufs_;
  while (platform::WaitReady(sock_, false, stop_, -1) >= 0) {
    for (;;) {
      // Unconnected, the socket reports no ICMP errors: a failure here is "nothing waiting".
      int n = platform::ReceiveBatch(sock_, b.d, b.capacity, kBatch);
      if (n <= 0) break;
      // The table stays as it is while the batch is handled; every merge ends with it.
      std::lock_guard<std::mutex> lock(mu_);
      now_ = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) Handle(b.d[i]);
      // Flushes the last member's merged segments while the lock still keeps that member joined.
      Switch(nullptr);
    }
  }
}

void UdpHub::Handle(const platform::Datagram& d) {
  ++received_;
  if (d.len == 0 || d.truncated) {
    ++unknownToken_;
    return;
  }
  // Glued datagrams come from one sender; each carries its own token.
  std::size_t step = d.segment ? d.segment : d.len;
  // With len 3000 and segment 1408 the frames start at 0, 1408 and 2816, the last being 184 bytes
  // long.
  for (std::size_t off = 0; off < d.len; off += step)
    HandleFrame(d.data + off, d.len - off < step ? d.len - off : step, d);
}

void UdpHub::HandleFrame(const std::uint8_t* frame, std::size_t len, const platform::Datagram& d) {
  if (len < kTokenLen) {
    ++unknownToken_;
    return;
  }
  auto it = members_.find(Key(frame));
  if (it == members_.end()) {
    ++unknownToken_;
    return;
  }
  Member* m = it->second;
  // Packed as in endpoint_ and RoamGuard, so endpoints compare as single integers.
  const std::uint64_t at = (std::uint64_t{d.fromV4} << 16) | d.fromPort;
  // A keyed session (a TLS sign-in): only a keep-alive that proves the key speaks for another
  // endpoint than the current one (which must then answer its challenge); of the rest from
  // elsewhere only that answer counts.
  const bool proven = m->keyed_ && FreshKeyedKeepAlive(m, frame, len);
  const bool keepAlive = len == kTokenLen || proven;
  // Before a keyed session has an endpoint, Current() is 0, so a frame without proof counts as
  // elsewhere and can't become the first endpoint.
  const bool elsewhere = m->keyed_ && !proven && at != m->roam_.Current();
  // A bare token proves nothing and is dropped. Other frames go on only from the endpoint under
  // challenge, as they may hold the Echo Reply.
  if (elsewhere && (keepAlive || !m->roam_.Awaits(at))) {
    ++unproven_;
    return;
  }
  RoamGuard::Verdict v;
  // For a frame from elsewhere the verdict stays all false: it neither moves the session nor draws
  // a challenge.
  if (!elsewhere) v = m->roam_.OnFrame(at, keepAlive, now_);
  if (v.moved) {
    m->endpoint_.store(at, std::memory_order_release);
    m->Moved();
  }
  if (v.challenge) Challenge(m, d);
  if (keepAlive) {
    if (v.answer) Answer(frame, d);
    return;
  }
  // Must precede Unframe, which compares the inner source with own_, the address Switch loads for
  // this member.
  Switch(m);
  Frame got = Unframe(frame, len, m->token_, own_);
  if (got != Frame::kPacket) {
    if (elsewhere)
      ++unproven_;
    else if (got != Frame::kLinkChatter)
      m->Refused();
    return;
  }
  const std::uint8_t* inner = frame + kTokenLen;
  std::uint64_t nonce;
  // An Echo Reply to a challenge ends here even when its nonce is wrong or late, so it doesn't
  // reach the device.
  if (m->roam_.Awaits(at) && ChallengeAnswer(inner, len - kTokenLen, own_, &nonce)) {
    if (m->roam_.OnProof(at, nonce, now_)) {
      ++moves_;
      m->endpoint_.store(at, std::memory_order_release);
      m->Moved();
    }
    return;
  }
  // The endpoint was let through for its answer only; ordinary packets from it are still dropped.
  if (elsewhere) {
    ++unproven_;
    return;
  }
  if (offloads_) {
    bufs_->merge.Add(inner, len - kTokenLen);
  } else {
    m->Write(nullptr, inner, len - kTokenLen);
  }
}

// Sends back the first kTokenLen bytes only, so a keyed keep-alive is also answered with the bare
// token.
void UdpHub::Answer(const std::uint8_t* token, const platform::Datagram& d) {
  std::memcpy(bufs_->answer, token, kTokenLen);
  platform::Datagram reply;
  reply.data = bufs_->answer;
  reply.len = kTokenLen;
  reply.toV4 = d.fromV4;
  reply.toPort = d.fromPort;
  // A full socket drops the answer; the next keep-alive asks again.
  if (platform::SendBatch(sock_, &reply, 1) == 1) ++keepAlives_;
}

void UdpHub::Challenge(Member* m, const platform::Datagram& d) {
  std::uint8_t own[16], peer[16];
  std::uint64_t nonce;
  // Without a peer address or a nonce, Challenged isn't called, so the gap doesn't start and the
  // next frame may try again.
  if (!m->PeerV6(peer) || platform::RandomBytes(&nonce, sizeof nonce) != 0) return;
  m->OwnV6(own);
  std::uint8_t frame[kChallengeLen];
  BuildChallenge(m->token_, own, peer, nonce, frame);
  // Recorded before sending, so a failed send also uses up the gap and a full socket isn't retried
  // for every frame.
  m->roam_.Challenged((std::uint64_t{d.fromV4} << 16) | d.fromPort, nonce, now_);
  platform::Datagram out;
  out.data = frame;
  out.len = sizeof frame;
  out.toV4 = d.fromV4;
  out.toPort = d.fromPort;
  if (platform::SendBatch(sock_, &out, 1) == 1) ++challenges_;
}

bool UdpHub::FreshKeyedKeepAlive(Member* m, const std::uint8_t* frame, std::size_t len) {
  std::uint64_t counter = 0;
  // The counter is stored only after the MAC verifies. With 100 taken last, 99 and 100 are
  // refused, while 101 or 250 passes: gaps from lost keep-alives do no harm.
  if (!CheckKeyedKeepAlive(frame, len, m->key_, &counter) || counter <= m->counter_) return false;
  m->counter_ = counter;
  return true;
}

void UdpHub::Switch(Member* m) {
  if (m == current_) return;
  // The merge writes to current_ at the time it flushes, so pending segments must go out before
  // the pointer changes, or they would reach the wrong member's device.
  if (current_) bufs_->merge.Flush();
  current_ = m;
  // With null, own_ and offloads_ keep old values; they are loaded again before the next member's
  // frames use them.
  if (m) {
    m->OwnV6(own_);
    offloads_ = m->Offloads();
  }
}

}  // namespace v6tunnel::datapath
