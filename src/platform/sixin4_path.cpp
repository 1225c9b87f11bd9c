#include "platform/sixin4_path.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sixin4_packet.h"

namespace v6tunnel::platform {
namespace {

constexpr int kProtoIpv6 = 41;
constexpr int kSocketBuffer = 4 << 20;
constexpr std::size_t kMaxPacket = 65535;

void BigBuffers(int fd) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int SetDf(int fd, bool on) {
  int mode = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  return setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
}

// The TUN device is gone (deleted, or its descriptor closed). EIO only means it is down.
bool TunGone(int err) { return err == EBADFD || err == EBADF; }

}  // namespace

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
  if (rc != 0) {
    close(raw);
    return rc;
  }
  BigBuffers(raw);
  tun_ = tun;
  raw_ = raw;
  stop_ = stop;
  remoteV4_ = remoteV4;
  running_ = true;
  out_ = std::thread([this] { Outbound(); });
  in_ = std::thread([this] { Inbound(); });
  return 0;
}

void SixIn4Path::Halt() {
  running_ = false;
  std::uint64_t one = 1;
  if (write(stop_, &one, sizeof one) < 0) {
    // The counter cannot overflow from these few writes.
  }
}

void SixIn4Path::Stop() {
  if (stop_ < 0) return;
  Halt();
  if (out_.joinable()) out_.join();
  if (in_.joinable()) in_.join();
  close(raw_);
  close(stop_);
  raw_ = stop_ = -1;
  tun_ = TunDevice{};
}

void SixIn4Path::SetLocalV6(const std::uint8_t address[16]) {
  std::lock_guard<std::mutex> lock(localMu_);
  std::memcpy(localV6_, address, 16);
}

void SixIn4Path::LocalV6(std::uint8_t out[16]) {
  std::lock_guard<std::mutex> lock(localMu_);
  std::memcpy(out, localV6_, 16);
}

// Waits until the socket takes more data; false when the path must stop.
bool SixIn4Path::WaitWritable() {
  pollfd fds[2] = {{raw_, POLLOUT, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    return !(fds[1].revents & POLLIN);
  }
}

void SixIn4Path::AnswerTooBig(const std::uint8_t* pkt, std::size_t len) {
  int pmtu = 0;
  socklen_t optLen = sizeof pmtu;
  if (getsockopt(raw_, IPPROTO_IP, IP_MTU, &pmtu, &optLen) != 0) pmtu = 0;
  int innerMtu = pmtu - static_cast<int>(kIp4HeaderMin);
  if (innerMtu < static_cast<int>(kIp6MinMtu)) {
    // RFC 4213 §3.2: below the IPv6 minimum the encapsulator fragments the IPv4 packet.
    if (SetDf(raw_, false) == 0) {
      ssize_t n = send(raw_, pkt, len, MSG_DONTWAIT);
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
  std::uint8_t reply[kIp6MinMtu];
  std::size_t n = BuildPacketTooBig(pkt, len, static_cast<std::uint32_t>(innerMtu), from, reply);
  if (n > 0 && write(tun_.fd, reply, n) == static_cast<ssize_t>(n)) ++counters_.tooBig;
}

void SixIn4Path::SendOne(std::uint8_t* pkt, std::size_t len) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (send(raw_, pkt, len, MSG_DONTWAIT) >= 0) {
      ++counters_.sent;
      return;
    }
    switch (errno) {
      case EAGAIN:
      case ENOBUFS:
        if (!WaitWritable()) return;
        --attempt;
        continue;
      case EINTR:
        continue;
      case EMSGSIZE:
        AnswerTooBig(pkt, len);
        return;
      case ECONNREFUSED:
        // A pending ICMP report was returned instead of sending: try again.
        ++counters_.socketErrors;
        continue;
      default:
        ++counters_.sendErrors;
        return;
    }
  }
  ++counters_.sendErrors;
}

void SixIn4Path::Outbound() {
  static thread_local std::uint8_t buf[kMaxPacket];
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
    for (;;) {
      ssize_t n = read(tun_.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (TunGone(errno)) Halt();
        break;
      }
      std::size_t len = static_cast<std::size_t>(n);
      if (!WellFormedIp6(buf, len)) continue;
      SendOne(buf, len);
      if (!running_) break;
    }
  }
}

void SixIn4Path::Inbound() {
  static thread_local std::uint8_t buf[kMaxPacket];
  pollfd fds[2] = {{raw_, POLLIN, 0}, {stop_, POLLIN, 0}};
  while (running_) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    std::uint8_t own[16];
    LocalV6(own);
    for (;;) {
      ssize_t n = recv(raw_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // An ICMP report (far end unreachable, protocol unreachable) is taken off the socket,
        // which clears POLLERR; then back to waiting.
        if (errno != EAGAIN) ++counters_.socketErrors;
        break;
      }
      std::size_t off = 0, len = 0;
      if (Decapsulate(buf, static_cast<std::size_t>(n), remoteV4_, own, &off, &len) != Decap::kOk) {
        ++counters_.dropped;
        continue;
      }
      if (write(tun_.fd, buf + off, len) < 0) {
        if (TunGone(errno)) {
          Halt();
          return;
        }
        ++counters_.dropped;
        continue;
      }
      ++counters_.received;
    }
  }
}

}  // namespace v6tunnel::platform
