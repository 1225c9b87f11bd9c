#include "datapath/tunnel_path.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "datapath/packet.h"
#include "datapath/udp_frame.h"

namespace v6tunnel::datapath {
namespace {

constexpr long kMergeWaitNs = 50'000;
constexpr long kPathMtuAskNs = 1'000'000'000;

std::atomic<TunnelPath::Fault> injected{TunnelPath::Fault::kNone};

// True (once) when the test asked for this step to fail.
bool Injected(TunnelPath::Fault step) {
  TunnelPath::Fault expected = step;
  return injected.compare_exchange_strong(expected, TunnelPath::Fault::kNone);
}

[[noreturn]] void NoThread() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// The TUN device is gone (deleted, or its descriptor closed). EIO only means it is down.
bool TunGone(long err) { return err == -EBADFD || err == -EBADF; }

}  // namespace

TunnelPath::Batch::Batch() : data(new std::uint8_t[kBatch * kMaxPacket]) {
  for (std::size_t i = 0; i < kBatch; ++i) d[i].data = Slot(i);
}

// Everything the two threads work in.
struct TunnelPath::Buffers {
  explicit Buffers(TunnelPath* path)
      : merge(
            [](void* ctx, const VnetHdr& hdr, const std::uint8_t* pkt, std::size_t len) {
              auto* self = static_cast<TunnelPath*>(ctx);
              if (self->WriteTun(&hdr, pkt, len)) ++self->counters_.received;
            },
            path) {}
  Batch out, in;
  std::uint8_t read[sizeof(VnetHdr) + kMaxPacket];
  Coalescer merge;
};

TunnelPath::TunnelPath() = default;
TunnelPath::~TunnelPath() { Stop(); }

void TunnelPath::InjectFault(Fault fault) { injected = fault; }

int TunnelPath::StartPath(const platform::TunDevice& tun, int sock) {
  Stop();
  int stop = platform::StopSignalOpen();
  if (stop < 0) {
    platform::Close(sock);
    return stop;
  }
  try {
    if (Injected(Fault::kBuffers)) throw std::bad_alloc();
    bufs_ = std::make_unique<Buffers>(this);
  } catch (const std::bad_alloc&) {
    platform::Close(sock);
    platform::Close(stop);
    return -ENOMEM;
  }
  tun_ = tun;
  sock_ = sock;
  stop_ = stop;
  running_ = true;
  try {
    if (Injected(Fault::kFirstThread)) NoThread();
    out_ = std::thread([this] { Outbound(); });
    if (Injected(Fault::kSecondThread)) NoThread();
    in_ = std::thread([this] { Inbound(); });
  } catch (const std::system_error& e) {
    // EAGAIN under a thread, task or memory-map limit.
    Stop();
    return e.code().value() > 0 ? -e.code().value() : -EAGAIN;
  }
  return 0;
}

void TunnelPath::Halt() {
  running_ = false;
  platform::StopSignal(stop_);
}

void TunnelPath::Stop() {
  if (stop_ < 0) return;
  Halt();
  if (out_.joinable()) out_.join();
  if (in_.joinable()) in_.join();
  platform::Close(sock_);
  platform::Close(stop_);
  sock_ = stop_ = -1;
  tun_ = platform::TunDevice{};
  bufs_.reset();
}

void TunnelPath::LocalEndpoint(std::uint32_t* v4, std::uint16_t* port) const {
  *v4 = sock_ >= 0 ? platform::LocalAddress(sock_) : 0;
  *port = sock_ >= 0 ? platform::LocalPort(sock_) : 0;
}

void TunnelPath::SetOnSocketError(std::function<void(int pathMtu)> onError) {
  std::lock_guard<std::mutex> lock(localMu_);
  onSocketError_ = std::move(onError);
}

void TunnelPath::SetLocalV6(const std::uint8_t address[16]) {
  std::lock_guard<std::mutex> lock(localMu_);
  std::memcpy(localV6_, address, 16);
}

void TunnelPath::LocalV6(std::uint8_t out[16]) {
  std::lock_guard<std::mutex> lock(localMu_);
  std::memcpy(out, localV6_, 16);
}

bool TunnelPath::WriteTun(const void* vnetHdr, const std::uint8_t* pkt, std::size_t len) {
  static const VnetHdr kNone;
  int rc = platform::WritePacket(tun_.fd, vnetHdr ? vnetHdr : &kNone,
                                 tun_.vnetHdr ? sizeof(VnetHdr) : 0, pkt, len);
  if (rc == 0) return true;
  if (TunGone(rc)) {
    Halt();
    return false;
  }
  ++counters_.dropped;  // device down, or out of memory
  return true;
}

void TunnelPath::Inner(const std::uint8_t* pkt, std::size_t len) {
  if (tun_.vnetHdr) {
    bufs_->merge.Add(pkt, len);
  } else if (WriteTun(nullptr, pkt, len)) {
    ++counters_.received;
  }
}

void TunnelPath::Send(Batch& out) {
  const int sock = out.sock >= 0 ? out.sock : sock_;
  std::size_t i = 0;
  int refused = 0;
  while (i < out.count && running_) {
    int n = platform::SendBatch(sock, out.d + i, out.count - i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      counters_.sent += static_cast<std::uint64_t>(n);
      refused = 0;  // the next refusal is another datagram's
      continue;
    }
    switch (-n) {
      case EAGAIN:
      case ENOBUFS:
        if (platform::WaitReady(sock, true, stop_, -1) < 0) i = out.count;
        break;
      case EMSGSIZE:
        TooBig(out.d[i], sock);
        ++i;
        break;
      case EINVAL:
        // A segmented UDP send past the path MTU.
        if (out.d[i].segment)
          TooBig(out.d[i], sock);
        else
          ++counters_.sendErrors;
        ++i;
        break;
      case ECONNREFUSED:
        // A pending ICMP report came back instead of the send: try the datagram again, once.
        ++counters_.socketErrors;
        if (++refused > 1) {
          ++counters_.sendErrors;
          ++i;
          refused = 0;
        }
        break;
      default:
        ++counters_.sendErrors;
        ++i;
        break;
    }
  }
  out.count = 0;
}

bool TunnelPath::QueueUdp(std::uint8_t* pkt, std::size_t len, const VnetHdr& hdr, Batch& out,
                          const std::uint8_t* token, std::uint32_t toV4, std::uint16_t toPort) {
  std::size_t count = SegmentCount(pkt, len, hdr);
  // A super-packet leaves as frames of one segment each; a whole packet must fit a datagram.
  bool whole = hdr.gsoType == kGsoNone;
  if (count == 0 || count > kBatch || (whole && len + kTokenLen > FramePacker::kRoom)) return false;
  // At worst every frame opens a datagram of its own.
  if (count > out.Free()) Send(out);
  std::size_t first = out.count;
  FramePacker packer(token, out.d, &out.count);
  bool ok = SplitForSend(pkt, len, hdr, packer);
  for (std::size_t i = first; i < out.count; ++i) {
    out.d[i].toV4 = toV4;
    out.d[i].toPort = toPort;
  }
  return ok;
}

void TunnelPath::Oversize(const platform::Datagram& d, bool udp, int pathMtu, int sock) {
  std::uint8_t from[16];
  LocalV6(from);
  std::uint8_t reply[kIp6MinMtu];
  std::size_t n = 0;
  switch (RefitTooBig(sock, d, udp, pathMtu, from, tooBigLimit_, reply, &n)) {
    case Refit::kSent:
      ++counters_.sent;
      break;
    case Refit::kAnswer:
      if (WriteTun(nullptr, reply, n)) ++counters_.tooBig;
      break;
    case Refit::kDrop:
      ++counters_.sendErrors;
      break;
  }
}

void TunnelPath::Outbound() {
  Batch& batch = bufs_->out;
  std::uint8_t* buf = bufs_->read;
  std::size_t hdrLen = tun_.vnetHdr ? sizeof(VnetHdr) : 0;
  while (running_) {
    int ready = platform::WaitReady(tun_.fd, false, stop_, -1);
    if (ready < 0) break;
    if (ready == 2) {
      Halt();
      break;
    }
    for (;;) {
      long n = platform::ReadPacket(tun_.fd, buf, sizeof(VnetHdr) + kMaxPacket);
      if (n < 0) {
        if (TunGone(n)) Halt();
        break;
      }
      if (static_cast<std::size_t>(n) < hdrLen) continue;
      VnetHdr hdr;
      if (hdrLen) std::memcpy(&hdr, buf, sizeof hdr);
      Queue(buf + hdrLen, static_cast<std::size_t>(n) - hdrLen, hdr, batch);
      if (batch.Free() == 0) Send(batch);
    }
    if (batch.count) Send(batch);
  }
}

void TunnelPath::Inbound() {
  Batch& batch = bufs_->in;
  std::size_t capacity[kBatch];
  for (std::size_t& c : capacity) c = kMaxPacket;
  std::chrono::steady_clock::time_point askedAt{};
  while (running_) {
    // A listener is told the path MTU at least once a second: a learnt one expires.
    int ready = platform::WaitReady(sock_, false, stop_, kPathMtuAskNs);
    if (ready < 0) break;
    if (auto now = std::chrono::steady_clock::now();
        now - askedAt >= std::chrono::nanoseconds(kPathMtuAskNs)) {
      askedAt = now;
      std::lock_guard<std::mutex> lock(localMu_);
      if (onSocketError_) onSocketError_(PathMtuNow());
    }
    if (ready == 0) continue;
    std::uint8_t own[16];
    LocalV6(own);
    while (running_) {
      int n = platform::ReceiveBatch(sock_, batch.d, capacity, kBatch);
      if (n < 0) {
        // A burst of segments arrives a few microseconds apart: a merge that the rest of
        // its burst may still join waits for it a little before going to the device.
        if (n == -EAGAIN && bufs_->merge.Open() && MoreSoon()) continue;
        // An ICMP report (far end unreachable, protocol unreachable) is taken off the socket,
        // which clears the error; then back to waiting.
        if (n != -EAGAIN) {
          ++counters_.socketErrors;
          std::lock_guard<std::mutex> lock(localMu_);
          if (onSocketError_) onSocketError_(PathMtuNow());
        }
        break;
      }
      for (int i = 0; i < n; ++i) {
        if (batch.d[i].truncated) {
          ++counters_.dropped;
          continue;
        }
        Unwrap(batch.d[i], own);
      }
    }
    bufs_->merge.Flush();
  }
}

bool TunnelPath::MoreSoon() { return platform::WaitReady(sock_, false, stop_, kMergeWaitNs) > 0; }

}  // namespace v6tunnel::datapath
