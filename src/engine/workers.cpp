/*
 * Moves packets between the shared device and the outer sockets, one epoll loop per worker.
 * FromDevice splits device packets into a queue of outer datagrams that SendAll empties;
 * FromSocket unwraps received datagrams and hands them to the coalescer, which writes them to the
 * device. FromHub does the inbound half for sessions over UDP. All three take the engine's lock
 * shared while they use the table and its sessions. Pings to a session's own address are answered
 * here, in either direction.
 */
#include "engine/workers.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "datapath/datagram_sink.h"
#include "datapath/udp_frame.h"
#include "engine/engine.h"
#include "engine/verdict.h"

namespace v6tunnel::engine {
namespace {

using datapath::VnetHdr;

// Datagram i of out, refused as too big for its path: its sender learns the inner MTU from a
// Packet Too Big through the device, or, where the path cannot carry the IPv6 minimum, it leaves
// again without DF. False: dropped.
bool Oversize(Slots& out, std::size_t i) {
  const platform::Datagram& d = out.d[i];
  // Port 0 stands for 6in4, which has no ports.
  const int pathMtu = platform::UdpPathMtu(d.toV4, out.udp ? d.toPort : 0);
  std::size_t n = 0;
  switch (
      datapath::RefitTooBig(out.fd, d, out.udp, pathMtu, out.from[i], *out.limit, out.reply, &n)) {
    case datapath::Refit::kSent:
      return true;
    case datapath::Refit::kAnswer: {
      static const VnetHdr kPlain;
      return platform::WritePacket(out.tun->fd, &kPlain, out.tun->vnetHdr ? sizeof(VnetHdr) : 0,
                                   out.reply, n) == 0;
    }
    case datapath::Refit::kDrop:
      break;
  }
  return false;
}

}  // namespace

Worker::Worker(const platform::TunDevice& queue, datapath::TooBigLimit& limit)
    : tun(queue),
      merge(
          [](void* ctx, const VnetHdr& hdr, const std::uint8_t* pkt, std::size_t len) {
            auto* w = static_cast<Worker*>(ctx);
            platform::WritePacket(w->tun.fd, &hdr, w->tun.vnetHdr ? sizeof(VnetHdr) : 0, pkt, len);
          },
          this) {
  // Both sending queues point into this worker (its tun and reply), so a Worker must stay at the
  // address where it was built. The receive slots need none of this, as Oversize never sees them.
  for (Slots* slots : {&out, &replies}) {
    slots->tun = &tun;
    slots->limit = &limit;
    slots->reply = reply;
  }
}

void SendAll(Slots& out, int stop, std::atomic<std::uint64_t>& errors) {
  std::size_t i = 0;
  while (i < out.count) {
    int n = platform::SendBatch(out.fd, out.d + i, out.count - i);
    if (n > 0) {
      // A batch may go out in part: with 10 queued and 4 sent, the next call starts at datagram 4.
      i += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -EAGAIN || n == -ENOBUFS) {
      // When the wait ends without room, the rest of the queue is given up and counted as errors
      // below, so a full socket cannot hold the worker for good.
      if (platform::WaitReady(out.fd, true, stop, 20'000'000) <= 0) break;
      continue;
    }
    // Too big for the path (a segmented UDP send says EINVAL).
    if (n == -EMSGSIZE || (n == -EINVAL && out.d[i].segment)) {
      // Only this datagram is dealt with; those behind it may go to other destinations and are
      // still tried.
      if (!Oversize(out, i)) ++errors;
      ++i;
      continue;
    }
    // Refused by the network otherwise (unreachable): that datagram goes.
    ++errors;
    ++i;
  }
  // After an early break, what was left counts as lost: 10 queued with i at 7 adds 3 errors.
  if (i < out.count) errors += out.count - i;
  out.count = 0;
}

void Engine::Run(Worker& w) {
  epoll_event events[16];
  for (;;) {
    // Each event's tag tells its source: null is the stop, the worker's own address is the device,
    // anything else is a Socket.
    int n = epoll_wait(w.epoll, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (!tag) return;  // the stop
      if (tag == &w)
        FromDevice(w);
      else
        FromSocket(w, *static_cast<Socket*>(tag));
    }
  }
}

// Drains the device in rounds of at most kBatch reads. The shared lock is taken anew for each
// round, so a writer can change the table between rounds even under steady load.
void Engine::FromDevice(Worker& w) {
  static const VnetHdr kPlain;
  const std::size_t hdrLen = w.tun.vnetHdr ? sizeof(VnetHdr) : 0;
  bool more = true;
  while (more) {
    std::shared_lock lock(mu_);
    for (std::size_t round = 0; round < kBatch; ++round) {
      long got = platform::ReadPacket(w.tun.fd, w.read, sizeof w.read);
      // Nothing more to read: the outer loop ends too, but only after the datagrams already queued
      // are sent below.
      if (got < 0) {
        more = false;
        break;
      }
      if (static_cast<std::size_t>(got) < hdrLen + datapath::kIp6Header) continue;
      VnetHdr hdr;
      if (hdrLen) std::memcpy(&hdr, w.read, sizeof hdr);
      std::uint8_t* pkt = w.read + hdrLen;
      std::size_t len = static_cast<std::size_t>(got) - hdrLen;
      // With kBatch as the segment limit, an accepted packet fits the queue once it has been
      // emptied.
      Outbound o = ChooseOutbound(table_, pkt, len, hdr, kBatch);
      Session* s = o.s;
      switch (o.kind) {
        case Outbound::kNoSession:
          ++counters_.noSession;
          continue;
        case Outbound::kOwnAddress:
          if (hdr.gsoType == datapath::kGsoNone && datapath::TurnIntoEchoReply(pkt, len))
            platform::WritePacket(w.tun.fd, &kPlain, hdrLen, pkt, len);
          continue;
        case Outbound::kTooBig: {
          std::size_t n = datapath::BuildPacketTooBig(pkt, len, static_cast<std::uint32_t>(s->mtu),
                                                      s->local, w.reply);
          // The limit is asked only when a reply was built, so a packet that gets no answer does
          // not use it up.
          if (n > 0 && tooBigLimit_.Allow(pkt))
            platform::WritePacket(w.tun.fd, &kPlain, hdrLen, w.reply, n);
          continue;
        }
        case Outbound::kSendError:
          ++counters_.sendErrors;
          continue;
        case Outbound::kUdp:
        case Outbound::kSixInFour:
          break;
      }
      const bool udp = o.kind == Outbound::kUdp;
      const int sock = udp ? s->hub->Socket() : s->sock->fd;
      // A queue serves one socket, and a packet's segments are never spread over two queues: with
      // 3 slots free and 5 segments to come, the queue is sent first.
      if (w.out.count && (w.out.fd != sock || o.segments > w.out.Free()))
        SendAll(w.out, stop_, counters_.sendErrors);
      w.out.fd = sock;
      w.out.udp = udp;
      // The packer and the sink advance count themselves; first marks where this packet's
      // datagrams begin, so only those are addressed below.
      std::size_t first = w.out.count;
      if (udp) {
        datapath::FramePacker packer(s->token, w.out.d, &w.out.count);
        datapath::SplitForSend(pkt, len, hdr, packer);
      } else {
        datapath::DatagramSink sink(w.out.d, &w.out.count);
        datapath::SplitForSend(pkt, len, hdr, sink);
      }
      std::uint64_t bytes = 0;
      for (std::size_t i = first; i < w.out.count; ++i) {
        w.out.d[i].toV4 = udp ? o.to.v4 : s->remoteV4;
        w.out.d[i].toPort = udp ? o.to.port : 0;
        // Address and destination are copied into the queue, since SendAll may run after the lock
        // is released, when the session can no longer be relied on.
        std::memcpy(w.out.from[i], s->local, 16);
        bytes += w.out.d[i].len;
      }
      // Over UDP the datagrams also carry the token, so the packet's own segments and length are
      // counted rather than what was queued.
      if (udp)
        CountOut(*s, o.segments, len);
      else
        CountOut(*s, w.out.count - first, bytes);
    }
    // Sockets live as long as the engine: sending needs no lock.
    lock.unlock();
    if (w.out.count) SendAll(w.out, stop_, counters_.sendErrors);
  }
}

void Engine::FromSocket(Worker& w, Socket& sock) {
  std::size_t capacity[kBatch];
  for (std::size_t& c : capacity) c = kMaxPacket;
  for (;;) {
    int n = platform::ReceiveBatch(sock.fd, w.in.d, capacity, kBatch);
    if (n <= 0) break;
    {
      // Held for the whole batch, because the verdicts point to sessions in the table; released
      // before the flush.
      std::shared_lock lock(mu_);
      for (int i = 0; i < n; ++i) {
        platform::Datagram& d = w.in.d[i];
        Inbound got = ChooseInbound(table_, &sock, d.data, d.len, d.fromV4, d.truncated);
        switch (got.kind) {
          case Inbound::kUnknownSender:
            ++counters_.unknownSender;
            continue;
          case Inbound::kRefused:
            got.s->dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
          case Inbound::kChatter:
            continue;
          case Inbound::kTake:
            break;
        }
        Session* chosen = got.s;
        std::uint8_t* inner = d.data + got.offset;
        std::size_t len = got.length;
        // Counted before the ping test, so a packet to the session's own address that gets no
        // reply still shows as received.
        CountIn(*chosen, len);
        if (std::memcmp(inner + 24, chosen->local, 16) == 0) {
          // A ping to the session's own address goes straight back through the tunnel.
          if (!datapath::TurnIntoEchoReply(inner, len)) continue;
          // Replies are queued for one socket at a time; a full queue is sent first to make room.
          if (w.replies.count && (w.replies.fd != sock.fd || w.replies.Free() == 0))
            SendAll(w.replies, stop_, counters_.sendErrors);
          w.replies.fd = sock.fd;
          // Must come before the next line, which advances count; otherwise the address would be
          // stored beside the wrong datagram.
          std::memcpy(w.replies.from[w.replies.count], chosen->local, 16);
          platform::Datagram& r = w.replies.d[w.replies.count++];
          std::memcpy(r.data, inner, len);
          r.len = len;
          // Slots are reused, and SendAll reads this field to interpret EINVAL, so it is set for
          // every reply.
          r.segment = 0;
          r.toV4 = chosen->remoteV4;
          r.toPort = 0;
          CountOut(*chosen, 1, len);
          continue;
        }
        w.merge.Add(inner, len);
      }
    }
    // Nothing is left in the coalescer to wait for a later datagram.
    w.merge.Flush();
    if (w.replies.count) SendAll(w.replies, stop_, counters_.sendErrors);
    // A short batch means the socket had no more to give; a full one is followed by another
    // receive.
    if (static_cast<std::size_t>(n) < kBatch) break;
  }
}

// Takes one inner packet from the UDP hub for s, with hdr null for a plain one. It locks mu_
// itself, so the caller must not hold it.
void Engine::FromHub(Session& s, const void* hdr, const std::uint8_t* pkt, std::size_t len) {
  std::shared_lock lock(mu_);
  // The inner source must be the session's, as on 6in4.
  if (len < datapath::kIp6Header || table_.ByDestination(pkt + 8) != &s || workers_.empty()) {
    // The length is tested again because packets too short for an IPv6 header land here too; those
    // are counted as dropped.
    if (len >= datapath::kIp6Header && LinkScopeDestination(pkt)) return;
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  CountIn(s, len);
  static const VnetHdr kPlain;
  const platform::TunDevice& tun = workers_.front()->tun;
  if (std::memcmp(pkt + 24, s.local, 16) == 0) {
    // A ping to the session's own address goes straight back over UDP.
    datapath::UdpHub::Endpoint to;
    std::uint8_t frame[datapath::kTokenLen + 2048];
    // The frame has room for 2048 inner bytes after the token; a longer ping gets no answer.
    if (len > 2048 || !s.hub || !s.LatestEndpoint(&to)) return;
    std::memcpy(frame, s.token, datapath::kTokenLen);
    std::memcpy(frame + datapath::kTokenLen, pkt, len);
    if (!datapath::TurnIntoEchoReply(frame + datapath::kTokenLen, len)) return;
    platform::Datagram d;
    d.data = frame;
    d.len = datapath::kTokenLen + len;
    d.toV4 = to.v4;
    d.toPort = to.port;
    if (platform::SendBatch(s.hub->Socket(), &d, 1) == 1)
      CountOut(s, 1, len);
    else
      ++counters_.sendErrors;
    return;
  }
  platform::WritePacket(tun.fd, hdr ? hdr : &kPlain, tun.vnetHdr ? sizeof(VnetHdr) : 0, pkt, len);
}

}  // namespace v6tunnel::engine
