#include "net/loopback_fixture.h"

#include <filesystem>

namespace v6tunnel::nettest {
namespace {

winsock::TSockAddrIn Loopback(std::uint16_t port) {
  winsock::TSockAddrIn sa{};
  sa.Family = winsock::AfInet;
  sa.Port = winsock::htons(port);
  sa.Addr = winsock::htonl(0x7F000001);
  return sa;
}

const winsock::TSockAddr* AsAddr(const winsock::TSockAddrIn& sa) {
  return reinterpret_cast<const winsock::TSockAddr*>(&sa);
}

bool WaitReadable(TSocket s, int timeoutMs) {
  TFdSet set;
  FdZero(set);
  FdSet(set, s);
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
  winsock::TTimeVal tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return winsock::select(1, &set, nullptr, nullptr, &tv) > 0 && FdIsSet(set, s);
}

std::uint16_t LocalPort(TSocket s) {
  winsock::TSockAddrIn sa{};
  int len = sizeof sa;
  if (winsock::getsockname(s, reinterpret_cast<winsock::TSockAddr*>(&sa), &len) != 0) return 0;
  return winsock::ntohs(sa.Port);
}

}  // namespace

LibraryStarted::LibraryStarted() {
  winsock::TWSAData data;
  winsock::WSAStartup(0x0101, &data);
}

LibraryStarted::~LibraryStarted() { winsock::WSACleanup(); }

LoopbackListener::LoopbackListener() {
  LibraryStarted started;
  listener_ = winsock::socket(winsock::AfInet, winsock::SockStream, 0);
  winsock::TSockAddrIn sa = Loopback(0);
  if (winsock::bind(listener_, AsAddr(sa), sizeof sa) == 0 && winsock::listen(listener_, 16) == 0) {
    // Port 0 let the kernel choose, so the real number is read back; it stays 0 if bind or listen
    // failed.
    port_ = LocalPort(listener_);
  }
}

LoopbackListener::~LoopbackListener() {
  if (listener_ != winsock::InvalidSocket) winsock::closesocket(listener_);
}

TSocket LoopbackListener::Accept(int timeoutMs) {
  if (!WaitReadable(listener_, timeoutMs)) return winsock::InvalidSocket;
  return winsock::accept(listener_, nullptr, nullptr);
}

std::uint16_t RefusedPort() {
  LibraryStarted started;
  // Bound but not listening: the port stays ours and refuses connects.
  static TSocket holder = winsock::InvalidSocket;
  if (holder == winsock::InvalidSocket) {
    holder = winsock::socket(winsock::AfInet, winsock::SockStream, 0);
    winsock::TSockAddrIn sa = Loopback(0);
    winsock::bind(holder, AsAddr(sa), sizeof sa);
  }
  return LocalPort(holder);
}

bool SendAll(TSocket s, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data; what it took is dropped and the loop offers the rest.
    int n = winsock::send(s, data.data(), static_cast<int>(data.size()), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReceiveBytes(TSocket s, std::size_t count, int timeoutMs) {
  std::string got;
  char buf[4096];
  while (got.size() < count && WaitReadable(s, timeoutMs)) {
    // Never asks for more than is still missing, so bytes after count stay queued for the next
    // call.
    std::size_t want = count - got.size() < sizeof buf ? count - got.size() : sizeof buf;
    int n = winsock::recv(s, buf, static_cast<int>(want), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string ReceiveAll(TSocket s, int timeoutMs) {
  return ReceiveBytes(s, static_cast<std::size_t>(-1), timeoutMs);
}

bool ConnectedPair(LoopbackListener& listener, TSocket* client, TSocket* server) {
  LibraryStarted started;
  *client = winsock::socket(winsock::AfInet, winsock::SockStream, 0);
  winsock::TSockAddrIn sa = Loopback(listener.Port());
  // The listen backlog completes the connect before Accept runs, so one thread can make both ends.
  if (winsock::connect(*client, AsAddr(sa), sizeof sa) != 0) return false;
  *server = listener.Accept();
  return *server != winsock::InvalidSocket;
}

int OpenDescriptorCount() {
  int n = 0;
  std::error_code ec;
  // The iterator's own descriptor is listed too, so compare two counts rather than reading one as
  // exact.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace v6tunnel::nettest
