/*
 * Sorts packets by table lookups and returns a verdict that the worker loops carry out and count;
 * nothing is sent or written here. Inbound goes from the outer sender to its candidate sessions,
 * then to the one that owns the inner source. Outbound goes from the inner destination to a
 * session, then through ordered checks where the first match settles the kind. Results hold
 * Session pointers from the table, which the workers use under the engine's shared lock.
 */
#include "engine/verdict.h"

#include <cstring>

#include "datapath/packet.h"
#include "datapath/udp_frame.h"

namespace v6tunnel::engine {

Inbound ChooseInbound(const SessionTable& table, const Socket* sock, const std::uint8_t* data,
                      std::size_t len, std::uint32_t fromV4, bool truncated) {
  Inbound out;
  const std::vector<Session*>* list = truncated ? nullptr : table.ByOuter(fromV4);
  if (!list) return out;
  Session* blamed = nullptr;
  bool linkScope = false;
  std::size_t off = 0, innerLen = 0;
  for (Session* s : *list) {
    if (s->sock != sock) continue;
    // The first session on this socket takes the blame, even one that is down, so a refusal is
    // counted once, not per candidate.
    if (!blamed) blamed = s;
    // A session over UDP takes no 6in4, from its own address or another's.
    if (!s->up || !s->haveAddress || s->OverUdp()) continue;
    datapath::Decap got = datapath::Decapsulate(data, len, fromV4, s->local, &off, &innerLen);
    if (got != datapath::Decap::kOk) {
      linkScope = linkScope || got == datapath::Decap::kLinkChatter;
      continue;
    }
    // Offset 8 is the inner source. Looked up as a destination it must lead back to s, so a
    // session sends only from addresses routed to it.
    if (table.ByDestination(data + off + 8) != s) {
      linkScope = linkScope || LinkScopeDestination(data + off);
      continue;
    }
    out.kind = Inbound::kTake;
    out.s = s;
    out.offset = off;
    out.length = innerLen;
    return out;
  }
  if (linkScope) {
    out.kind = Inbound::kChatter;
  } else if (blamed) {
    out.kind = Inbound::kRefused;
    out.s = blamed;
  }
  return out;
}

Outbound ChooseOutbound(const SessionTable& table, const std::uint8_t* pkt, std::size_t len,
                        const datapath::VnetHdr& hdr, std::size_t maxSegments) {
  Outbound out;
  Session* s = (pkt[0] >> 4) == 6 ? table.ByDestination(pkt + 24) : nullptr;
  if (!s || !s->up || !s->sock) return out;
  out.s = s;
  if (std::memcmp(pkt + 24, s->local, 16) == 0) {
    out.kind = Outbound::kOwnAddress;
    return out;
  }
  if (WireSize(pkt, len, hdr) > static_cast<std::size_t>(s->mtu)) {
    out.kind = Outbound::kTooBig;
    return out;
  }
  out.segments = datapath::SegmentCount(pkt, len, hdr);
  // Zero means the packet cannot be split; more than maxSegments would not fit even an empty
  // queue.
  if (out.segments == 0 || out.segments > maxSegments) {
    out.kind = Outbound::kSendError;
    return out;
  }
  if (s->hub && s->LatestEndpoint(&out.to)) {
    // Over UDP once the client has sent a datagram with its token.
    const bool whole = hdr.gsoType == datapath::kGsoNone;
    out.kind = whole && len + datapath::kTokenLen > datapath::FramePacker::kRoom
                   ? Outbound::kSendError
                   : Outbound::kUdp;
    return out;
  }
  out.kind = Outbound::kSixInFour;
  return out;
}

std::size_t WireSize(const std::uint8_t* pkt, std::size_t len, const datapath::VnetHdr& hdr) {
  if (hdr.gsoType == datapath::kGsoNone || hdr.gsoSize == 0) return len;
  std::size_t headers = datapath::kIp6Header;
  // The high four bits of TCP's byte 12 give its header length in 32-bit words: 8 means 32 bytes,
  // so headers is 72, and with gsoSize 1400 a segment is 1472 bytes.
  if (len >= datapath::kIp6Header + 20) headers += (pkt[datapath::kIp6Header + 12] >> 4) * 4u;
  std::size_t seg = headers + hdr.gsoSize;
  return seg < len ? seg : len;
}

}  // namespace v6tunnel::engine
