/*
 * Moves IPv6 packets between a TUN device and a raw IPv4 socket, in batches. Start opens and
 * connects the socket, then launches two threads: Outbound reads the device, splits large packets
 * into a batch and sends it, while Inbound receives a batch, strips the outer header and writes to
 * the device, merging segments where vnet headers allow it. Both threads sleep in poll() on their
 * source and on a shared eventfd. Halt raises that event and may be called from a data thread;
 * Stop also joins the threads and frees what they used, so it belongs to the owner.
 */
#include "platform/sixin4_path.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "platform/sixin4_offload.h"
#include "platform/sixin4_packet.h"

namespace v6tunnel::platform {
namespace {

constexpr int kProtoIpv6 = 41;
constexpr int kSocketBuffer = 4 << 20;
constexpr std::size_t kMaxPacket = 65536;
constexpr std::size_t kBatch = 64;  // packets per sendmmsg / recvmmsg
constexpr long kMergeWaitNs = 50'000;

void BigBuffers(int fd) {
  int size = kSocketBuffer;
  // The FORCE options may exceed the system's buffer limit but need CAP_NET_ADMIN; without it the
  // plain options ask for as much as the limit allows.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int SetDf(int fd, bool on) {
  // DO sets DF and makes an oversized send fail with EMSGSIZE, which SendBatch relies on; DONT
  // lets the kernel fragment.
  int mode = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  return setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
}

std::atomic<SixIn4Path::Fault> injected{SixIn4Path::Fault::kNone};

// True (once) when the test asked for this step to fail.
bool Injected(SixIn4Path::Fault step) {
  SixIn4Path::Fault expected = step;
  return injected.compare_exchange_strong(expected, SixIn4Path::Fault::kNone);
}

// The TUN device is gone (deleted, or its descriptor closed). EIO only means it is down.
bool TunGone(int err) { return err == EBADFD || err == EBADF; }

}  // namespace

// Packets waiting for one sendmmsg, or slots for one recvmmsg. The slots are large, but only
// the pages a packet touches become resident.
class SixIn4Path::Batch final : public PacketSink {
 public:
  // Ties each message header to its own slot for the life of the batch. The 64 slots of 65536
  // bytes reserve 4 MiB, left uninitialised so that untouched pages cost nothing.
  Batch() : data_(new std::uint8_t[kBatch * kMaxPacket]) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov_[i] = {data_.get() + i * kMaxPacket, kMaxPacket};
      msgs_[i].msg_hdr = {};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // Hands out the next free slot without claiming it; Done then records the length and moves on.
  // The requested size can be ignored because a slot has the full 65536 bytes.
  std::uint8_t* Slot(std::size_t) override { return Packet(count_); }
  void Done(std::size_t len) override { iov_[count_++].iov_len = len; }
  std::uint8_t* Packet(std::size_t i) { return data_.get() + i * kMaxPacket; }
  std::size_t Free() const { return kBatch - count_; }
  // Ready for recvmmsg: every slot empty and full size.
  void ForReceive() {
    for (std::size_t i = 0; i < kBatch; ++i) iov_[i].iov_len = kMaxPacket;
    count_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  iovec iov_[kBatch];
  mmsghdr msgs_[kBatch];
  std::size_t count_ = 0;
};

// Everything the two threads work in.
struct SixIn4Path::Buffers {
  // The merger calls back with a finished packet and its header. One call adds one to received,
  // however many datagrams went into that packet.
  explicit Buffers(SixIn4Path* path)
      : merge(
            [](void* ctx, const VnetHdr& hdr, const std::uint8_t* pkt, std::size_t len) {
              auto* self = static_cast<SixIn4Path*>(ctx);
              if (self->WriteTun(&hdr, pkt, len)) ++self->counters_.received;
            },
            path) {}
  Batch out, in;
  std::uint8_t read[sizeof(VnetHdr) + kMaxPacket];
  Coalescer merge;
};

SixIn4Path::SixIn4Path() = default;
SixIn4Path::~SixIn4Path() { Stop(); }

void SixIn4Path::InjectFault(Fault fault) { injected = fault; }

int SixIn4Path::StartThreads() {
  try {
    if (Injected(Fault::kBuffers)) throw std::bad_alloc();
    bufs_ = std::make_unique<Buffers>(this);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  // Set before the threads exist, since both loops test it on entry and would otherwise end at
  // once.
  running_ = true;
  try {
    if (Injected(Fault::kFirstThread))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    out_ = std::thread([this] { Outbound(); });
    if (Injected(Fault::kSecondThread))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    in_ = std::thread([this] { Inbound(); });
  } catch (const std::system_error& e) {
    // EAGAIN under a thread, task or memory-map limit.
    Halt();
    // Halt has woken the outbound thread if it was started, and it must end before the buffers it
    // works in are freed. The inbound thread cannot be running here, as creating it is the last
    // step that can throw.
    if (out_.joinable()) out_.join();
    bufs_.reset();
    return e.code().value() > 0 ? -e.code().value() : -EAGAIN;
  }
  return 0;
}

int SixIn4Path::Start(const TunDevice& tun, std::uint32_t localV4, std::uint32_t remoteV4) {
  Stop();
  if (tun.fd < 0 || remoteV4 == 0) return -EINVAL;
  int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, kProtoIpv6);
  if (raw < 0) return -errno;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = localV4;
  int rc = 0;
  if (bind(raw, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    local.sin_addr.s_addr = INADDR_ANY;
    if (errno != EADDRNOTAVAIL || bind(raw, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      rc = -errno;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = remoteV4;
  // Connected: the kernel hands us only datagrams from the far end.
  if (rc == 0 && connect(raw, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    rc = -errno;
  // RFC 4213 §3.2: outer packets carry DF; the path MTU is learnt, not fragmented for.
  if (rc == 0 && SetDf(raw, true) != 0) rc = -errno;
  int stop = rc == 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (rc == 0 && stop < 0) rc = -errno;
  // Once rc is set the later steps are skipped, so the first error survives and this single exit
  // closes the socket.
  if (rc != 0) {
    close(raw);
    return rc;
  }
  BigBuffers(raw);
  // The threads read these members without a lock, so they are filled in before StartThreads.
  tun_ = tun;
  raw_ = raw;
  stop_ = stop;
  remoteV4_ = remoteV4;
  rc = StartThreads();
  if (rc != 0) {
    close(raw_);
    close(stop_);
    raw_ = stop_ = -1;
    tun_ = TunDevice{};
  }
  return rc;
}

// Signals without joining, because a data thread that finds the device gone calls it too. Nothing
// reads the eventfd, so one write stays visible to both threads.
void SixIn4Path::Halt() {
  running_ = false;
  std::uint64_t one = 1;
  if (write(stop_, &one, sizeof one) < 0) {
    // The counter cannot overflow from these few writes.
  }
}

void SixIn4Path::Stop() {
  // Tests stop_ and not running_: after the device went away running_ is already false, but the
  // threads still need joining and the descriptors closing.
  if (stop_ < 0) return;
  Halt();
  if (out_.joinable()) out_.join();
  if (in_.joinable()) in_.join();
  close(raw_);
  close(stop_);
  raw_ = stop_ = -1;
  tun_ = TunDevice{};
  bufs_.reset();
}

void SixIn4Path::SetLocalV6(const std::uint8_t address[16]) {
  // The lock keeps the inbound or outbound thread from copying half of an old address and half of
  // a new one.
  std::lock_guard<std::mutex> lock(localMu_);
  std::memcpy(localV6_, address, 16);
}

void SixIn4Path::LocalV6(std::uint8_t out[16]) {
  std::lock_guard<std::mutex> lock(localMu_);
  std::memcpy(out, localV6_, 16);
}

bool SixIn4Path::WriteTun(const void* vnetHdr, const std::uint8_t* pkt, std::size_t len) {
  static const VnetHdr kNone;
  iovec iov[2] = {{const_cast<void*>(vnetHdr ? vnetHdr : &kNone), sizeof(VnetHdr)},
                  {const_cast<std::uint8_t*>(pkt), len}};
  // A device with vnet headers expects one before each packet, and kNone fills in where the caller
  // has none. Otherwise the first vector is skipped.
  int first = tun_.vnetHdr ? 0 : 1;
  for (;;) {
    if (writev(tun_.fd, iov + first, 2 - first) >= 0) return true;
    if (errno == EINTR) continue;
    if (TunGone(errno)) {
      Halt();
      return false;
    }
    ++counters_.dropped;  // device down, or out of memory
    return true;
  }
}

// Waits until the socket takes more data; false when the path must stop.
bool SixIn4Path::WaitWritable() {
  pollfd fds[2] = {{raw_, POLLOUT, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A stop wins over a writable socket. An error on the socket also ends the wait, and the next
    // send reports it.
    return !(fds[1].revents & POLLIN);
  }
}

void SixIn4Path::AnswerTooBig(const std::uint8_t* pkt, std::size_t len) {
  int pmtu = 0;
  socklen_t optLen = sizeof pmtu;
  if (getsockopt(raw_, IPPROTO_IP, IP_MTU, &pmtu, &optLen) != 0) pmtu = 0;
  // With a path MTU of 1500 the 20-byte outer header leaves 1480 to report. A path MTU of 1299
  // leaves 1279, below the IPv6 minimum of 1280, so the packet is fragmented instead; an unknown
  // MTU counts as 0 and goes the same way.
  int innerMtu = pmtu - static_cast<int>(kIp4HeaderMin);
  if (innerMtu < static_cast<int>(kIp6MinMtu)) {
    // RFC 4213 §3.2: below the IPv6 minimum the encapsulator fragments the IPv4 packet.
    if (SetDf(raw_, false) == 0) {
      ssize_t n = send(raw_, pkt, len, MSG_DONTWAIT);
      // DF comes back at once. The outbound thread is the sole sender, so no other packet can
      // leave in between.
      SetDf(raw_, true);
      if (n >= 0) {
        ++counters_.sent;
        return;
      }
    }
    ++counters_.sendErrors;
    return;
  }
  std::uint8_t from[16];
  LocalV6(from);
  // An ICMPv6 error message may not exceed the IPv6 minimum MTU, which bounds the reply.
  std::uint8_t reply[kIp6MinMtu];
  std::size_t n = BuildPacketTooBig(pkt, len, static_cast<std::uint32_t>(innerMtu), from, reply);
  if (n > 0 && WriteTun(nullptr, reply, n)) ++counters_.tooBig;
}

void SixIn4Path::SendBatch(Batch& batch) {
  std::size_t i = 0;
  int refused = 0;
  while (i < batch.count_ && running_) {
    // sendmmsg stops at the first packet that fails and returns how many went before it. If packet
    // 10 of 64 (counting from 0) is too big, the first call returns 10, the second fails with
    // EMSGSIZE for that packet, and sending resumes at 11.
    int n = sendmmsg(raw_, batch.msgs_ + i, static_cast<unsigned>(batch.count_ - i), MSG_DONTWAIT);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      counters_.sent += static_cast<std::uint64_t>(n);
      continue;
    }
    switch (errno) {
      case EINTR:
        break;
      case EAGAIN:
      case ENOBUFS:
        // On a stop the index jumps to the end, which abandons the rest of the batch.
        if (!WaitWritable()) i = batch.count_;
        break;
      case EMSGSIZE:
        AnswerTooBig(batch.Packet(i), batch.iov_[i].iov_len);
        ++i;
        break;
      case ECONNREFUSED:
        // A pending ICMP report came back instead of the send: try the packet again, once.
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
  batch.count_ = 0;
}

void SixIn4Path::Outbound() {
  Batch* batch = &bufs_->out;
  std::uint8_t* buf = bufs_->read;
  std::size_t hdrLen = tun_.vnetHdr ? sizeof(VnetHdr) : 0;
  pollfd fds[2] = {{tun_.fd, POLLIN, 0}, {stop_, POLLIN, 0}};
  while (running_) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      Halt();
      break;
    }
    // Keeps reading until the device has nothing more, so that a burst shares few send calls; what
    // remains in the batch goes out before the next poll().
    for (;;) {
      ssize_t n = read(tun_.fd, buf, sizeof(VnetHdr) + kMaxPacket);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (TunGone(errno)) Halt();
        break;
      }
      if (static_cast<std::size_t>(n) < hdrLen) continue;
      VnetHdr hdr;
      if (hdrLen) std::memcpy(&hdr, buf, sizeof hdr);
      std::uint8_t* pkt = buf + hdrLen;
      std::size_t len = static_cast<std::size_t>(n) - hdrLen;
      std::size_t count = SegmentCount(pkt, len, hdr);
      if (count == 0 || count > kBatch) continue;
      // The segments of one packet go into the batch together. With 60 slots taken and 10 segments
      // to come, the 60 are sent first and the 10 start again at slot 0.
      if (count > batch->Free()) SendBatch(*batch);
      SplitForSend(pkt, len, hdr, *batch);
      if (batch->Free() == 0) SendBatch(*batch);
    }
    if (batch->count_) SendBatch(*batch);
  }
}

void SixIn4Path::Inbound() {
  Batch* batch = &bufs_->in;
  Coalescer& merge = bufs_->merge;
  pollfd fds[2] = {{raw_, POLLIN, 0}, {stop_, POLLIN, 0}};
  while (running_) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    // Copied once per wake-up, so a new address from SetLocalV6 takes effect after the next
    // poll().
    std::uint8_t own[16];
    LocalV6(own);
    while (running_) {
      batch->ForReceive();
      int n = recvmmsg(raw_, batch->msgs_, kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A burst of segments arrives a few microseconds apart: a merge that the rest of
        // its burst may still join waits for it a little before going to the device.
        if (errno == EAGAIN && merge.Open() && MoreSoon()) continue;
        // An ICMP report (far end unreachable, protocol unreachable) is taken off the socket,
        // which clears POLLERR; then back to waiting.
        if (errno != EAGAIN) ++counters_.socketErrors;
        break;
      }
      for (int i = 0; i < n; ++i) {
        std::size_t off = 0, len = 0;
        const mmsghdr& m = batch->msgs_[i];
        // A raw IPv4 socket delivers the outer header too, so Decapsulate returns where the inner
        // packet starts and how long it is.
        if ((m.msg_hdr.msg_flags & MSG_TRUNC) ||
            Decapsulate(batch->Packet(static_cast<std::size_t>(i)), m.msg_len, remoteV4_, own, &off,
                        &len) != Decap::kOk) {
          ++counters_.dropped;
          continue;
        }
        const std::uint8_t* pkt = batch->Packet(static_cast<std::size_t>(i)) + off;
        if (tun_.vnetHdr) {
          merge.Add(pkt, len);
        } else if (WriteTun(nullptr, pkt, len)) {
          ++counters_.received;
        }
      }
    }
    // Without this, segments still held for merging would sit there until more traffic arrived.
    merge.Flush();
  }
}

bool SixIn4Path::MoreSoon() {
  pollfd fds[2] = {{raw_, POLLIN, 0}, {stop_, POLLIN, 0}};
  timespec wait{0, kMergeWaitNs};
  // poll() counts in milliseconds; ppoll() can express the 50 microseconds. A stop request ends
  // the wait with false.
  return ppoll(fds, 2, &wait, nullptr) > 0 && (fds[0].revents & POLLIN) &&
         !(fds[1].revents & POLLIN);
}

}  // namespace v6tunnel::platform
