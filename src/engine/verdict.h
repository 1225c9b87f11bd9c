// What the workers do with one packet, decided from the session table alone (no device, no
// socket): which session an outer datagram belongs to, and how a packet from the device leaves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datapath/offload.h"
#include "datapath/udp_hub.h"
#include "engine/session_table.h"

namespace v6tunnel::engine {

// An outer protocol-41 datagram that came on sock from fromV4.
struct Inbound {
  enum Kind {
    kUnknownSender,  // no session behind that sender (or a truncated datagram)
    kRefused,        // blamed on session s: not its sender's packet, or not from its prefix
    kChatter,        // link-scope chatter of the client's device: dropped, nobody blamed
    kTake,           // the inner packet at data[offset], length bytes long, is s's
  } kind = kUnknownSender;
  Session* s = nullptr;
  std::size_t offset = 0, length = 0;
};
// Several sessions may share a far address (users behind one NAT): the inner source tells them
// apart; it must lie in the session's prefix or a route sent to it.
Inbound ChooseInbound(const SessionTable& table, const Socket* sock, const std::uint8_t* data,
                      std::size_t len, std::uint32_t fromV4, bool truncated);

// A packet from the device (its IPv6 header at pkt, at least 40 bytes).
struct Outbound {
  enum Kind {
    kNoSession,   // no session (up, with an outer pair) takes its destination
    kOwnAddress,  // to the session's own address: only pings are answered
    kTooBig,      // over the session's MTU: Packet Too Big
    kSendError,   // cannot be split, or too long for one UDP frame
    kUdp,         // over UDP to the endpoint `to`, in `segments` datagrams
    kSixInFour,   // over 6in4, in `segments` datagrams
  } kind = kNoSession;
  Session* s = nullptr;
  std::size_t segments = 0;
  datapath::UdpHub::Endpoint to;
};
Outbound ChooseOutbound(const SessionTable& table, const std::uint8_t* pkt, std::size_t len,
                        const datapath::VnetHdr& hdr, std::size_t maxSegments);

// The length of one segment a packet becomes on the wire.
std::size_t WireSize(const std::uint8_t* pkt, std::size_t len, const datapath::VnetHdr& hdr);

}  // namespace v6tunnel::engine
