// The socket driver of the text streams. UserData[0]: automatic flush; UserData[8..15]: the
// socket link (see socket_links.h); UserData[16..23]: the TLS channel, when one is set.
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "net/socket_links.h"
#include "net/tls_stream.h"
#include "net/win_sock.h"
#include "platform/sockets.h"
#include "util/clock.h"

namespace v6tunnel {
namespace net_detail {
namespace {

std::mutex linksLock;
std::unordered_map<TSocket, std::uint64_t>* links = nullptr;  // never freed: outlives exit hooks
std::uint64_t nextLink = 0;

std::unordered_map<TSocket, std::uint64_t>& Links() {
  if (!links) links = new std::unordered_map<TSocket, std::uint64_t>();
  return *links;
}

}  // namespace

std::uint64_t JoinSocketLink(TSocket s) noexcept {
  std::lock_guard<std::mutex> lock(linksLock);
  try {
    auto [it, added] = Links().try_emplace(s, nextLink + 1);
    if (added) ++nextLink;
    return it->second;
  } catch (...) {
    return 0;  // no link: the stream's operations fail with WSAENOTSOCK
  }
}

bool SocketLinkAlive(TSocket s, std::uint64_t link) noexcept {
  std::lock_guard<std::mutex> lock(linksLock);
  if (!links) return false;
  auto it = links->find(s);
  return it != links->end() && it->second == link;
}

void ForgetSocketLink(TSocket s) noexcept {
  std::lock_guard<std::mutex> lock(linksLock);
  if (links) links->erase(s);
}

}  // namespace net_detail

namespace {

bool AutoFlush(const TextRec& t) noexcept { return t.UserData[0] != 0; }

std::uint64_t LinkOf(const TextRec& t) noexcept {
  std::uint64_t link;
  std::memcpy(&link, t.UserData + 8, sizeof link);
  return link;
}

bool Alive(const TextRec& t) noexcept { return net_detail::SocketLinkAlive(t.Handle, LinkOf(t)); }

TTlsChannel* ChannelOf(const TextRec& t) noexcept {
  TTlsChannel* channel;
  std::memcpy(&channel, t.UserData + 16, sizeof channel);
  return channel;
}

// A step that stopped a record on a blocking socket, as a socket error number.
std::int32_t StepError(const TTlsChannel& channel, TTlsStep step) noexcept {
  if (step == TTlsStep::WantRead || step == TTlsStep::WantWrite) return winsock::WSAETIMEDOUT;
  return channel.TransportError() ? channel.TransportError() : winsock::WSAECONNABORTED;
}

// Through the channel: the bytes read, 0 at its end, or -1 with the error.
int ChannelRead(TTlsChannel& channel, char* buf, int len, std::int32_t& error) noexcept {
  TTlsStep step;
  const std::size_t n = channel.Read(buf, static_cast<std::size_t>(len), step);
  if (n > 0) return static_cast<int>(n);
  if (step == TTlsStep::Closed) return 0;
  error = StepError(channel, step);
  return -1;
}

// A whole line must arrive within the socket's receive time-out: in the middle of a line,
// wait only for what is left of it (each receive alone would wait the full time-out).
std::int32_t WaitWithinLine(TextRec& t) noexcept {
  std::uint32_t limit = 0;
  if (!t.LineOpen || platform::SocketGetTimeout(t.Handle, false, &limit) < 0 || limit == 0)
    return 0;
  const std::int64_t left =
      static_cast<std::int64_t>(limit) - static_cast<std::uint32_t>(TickNow() - t.LineStart);
  if (left <= 0) return winsock::WSAETIMEDOUT;
  TFdSet readable;
  FdZero(readable);
  FdSet(readable, t.Handle);
  const winsock::TTimeVal wait{static_cast<std::int32_t>(left / 1000),
                               static_cast<std::int32_t>(left % 1000) * 1000};
  const int ready = winsock::select(1, &readable, nullptr, nullptr, &wait);
  if (ready < 0) return winsock::WSAGetLastError();
  return ready == 0 ? winsock::WSAETIMEDOUT : 0;
}

std::int32_t SocketRead(TextRec& t) noexcept {
  if (t.Mode == fmClosed) return kStatusNotOpen;
  if (t.Mode == fmOutput || t.Mode == fmInOut) return kStatusNotInput;
  if (t.Mode != fmInput) return kStatusNotAssigned;
  int n = winsock::SocketError;
  std::int32_t error = winsock::WSAEINVAL;  // a buffer size of 0 counts as a failed receive
  if (t.BufSize > 0) {
    if (!Alive(t)) {
      error = winsock::WSAENOTSOCK;
    } else {
      TTlsChannel* channel = ChannelOf(t);
      error = channel && channel->Pending() ? 0 : WaitWithinLine(t);
      if (error == 0) {
        int len = t.BufSize > INT_MAX ? INT_MAX : static_cast<int>(t.BufSize);
        if (channel) {
          n = ChannelRead(*channel, t.BufPtr, len, error);
        } else {
          n = winsock::recv(t.Handle, t.BufPtr, len, 0);
          if (n < 0) error = winsock::WSAGetLastError();
        }
      }
    }
  }
  t.BufPos = 0;
  if (n < 0) {
    t.BufEnd = 0;
    return error;
  }
  for (int i = 0; i < n; ++i) {
    if (t.BufPtr[i] == static_cast<char>(kEndOfInputMark)) t.BufPtr[i] = ' ';
  }
  t.BufEnd = static_cast<std::uint32_t>(n);
  return 0;
}

// Sends the whole buffer: a short send is continued, so no byte is dropped while the
// connection works.
std::int32_t SocketWrite(TextRec& t) noexcept {
  if (t.Mode == fmClosed) return kStatusNotOpen;
  if (t.Mode == fmInput) return kStatusNotInput;
  if (t.Mode != fmOutput && t.Mode != fmInOut) return kStatusNotAssigned;
  if (t.BufPos == 0) return 0;
  std::uint32_t len = t.BufPos < t.BufSize ? t.BufPos : t.BufSize;
  t.BufPos = 0;
  if (!Alive(t)) return winsock::WSAENOTSOCK;
  std::uint32_t sent = 0;
  if (TTlsChannel* channel = ChannelOf(t)) {
    while (sent < len) {
      TTlsStep step;
      const std::size_t n = channel->Write(t.BufPtr + sent, len - sent, step);
      if (n == 0) return StepError(*channel, step);
      sent += static_cast<std::uint32_t>(n);
    }
    return 0;
  }
  while (sent < len) {
    int n = winsock::send(t.Handle, t.BufPtr + sent, static_cast<int>(len - sent), 0);
    if (n < 0) return winsock::WSAGetLastError();
    if (n == 0) return winsock::WSAECONNABORTED;
    sent += static_cast<std::uint32_t>(n);
  }
  return 0;
}

std::int32_t SocketFlush(TextRec& t) noexcept {
  return AutoFlush(t) && t.BufPos > 0 ? SocketWrite(t) : 0;
}

std::int32_t SocketOpen(TextRec& t) noexcept {
  if (t.Mode == fmInput) {
    t.InOutFunc = SocketRead;
    t.FlushFunc = nullptr;
  } else if (t.Mode == fmOutput || t.Mode == fmInOut) {
    t.InOutFunc = SocketWrite;
    t.FlushFunc = SocketFlush;
    t.Mode = fmOutput;
  }
  return 0;
}

// The first close of a connection's streams shuts the socket down and closes it; a failing
// close is retried once as an abortive close. Later closes find the socket gone: 0.
std::int32_t SocketClose(TextRec& t) noexcept {
  if (t.Mode == fmClosed) return kStatusNotOpen;
  if (t.Mode != fmInput && t.Mode != fmOutput && t.Mode != fmInOut) return kStatusNotAssigned;
  if (!Alive(t)) return 0;
  if (t.Mode != fmInput && t.BufPos > 0) SocketWrite(t);
  if (TTlsChannel* channel = ChannelOf(t)) channel->Close();
  winsock::shutdown(t.Handle, winsock::SdSend);
  int rc = winsock::closesocket(t.Handle);
  if (rc < 0) {
    winsock::TLinger abortive{1, 0};
    winsock::setsockopt(t.Handle, winsock::SolSocket, winsock::SoLinger,
                        reinterpret_cast<const char*>(&abortive), sizeof abortive);
    rc = winsock::closesocket(t.Handle);
  }
  std::int32_t status = rc < 0 ? winsock::WSAGetLastError() : 0;
  net_detail::ForgetSocketLink(t.Handle);
  return status;
}

}  // namespace

void AssignSocket(TextRec& t, TSocket s, bool autoFlush) noexcept {
  t.Mode = fmClosed;
  t.BufSize = kTextBufferSize;
  t.BufPtr = t.Buffer;
  t.BufPos = 0;
  t.BufEnd = 0;
  t.Handle = s;
  t.OpenFunc = SocketOpen;
  t.InOutFunc = nullptr;
  t.FlushFunc = nullptr;
  t.CloseFunc = SocketClose;
  t.Name[0] = '\0';
  std::memset(t.UserData, 0, sizeof t.UserData);
  t.UserData[0] = autoFlush ? 1 : 0;
  std::uint64_t link = net_detail::JoinSocketLink(s);
  std::memcpy(t.UserData + 8, &link, sizeof link);
}

TTlsTransport SocketTransport(TSocket s) {
  TTlsTransport transport;
  transport.receive = [s](char* data, std::size_t len) -> long {
    const int n = winsock::recv(s, data, static_cast<int>(len > INT_MAX ? INT_MAX : len), 0);
    return n < 0 ? -static_cast<long>(winsock::WSAGetLastError()) : n;
  };
  transport.send = [s](const char* data, std::size_t len) -> long {
    const int n = winsock::send(s, data, static_cast<int>(len > INT_MAX ? INT_MAX : len), 0);
    return n < 0 ? -static_cast<long>(winsock::WSAGetLastError()) : n;
  };
  return transport;
}

void SecureSocketText(TextRec& in, TextRec& out, TTlsChannel* channel) noexcept {
  std::memcpy(in.UserData + 16, &channel, sizeof channel);
  std::memcpy(out.UserData + 16, &channel, sizeof channel);
}

}  // namespace v6tunnel
