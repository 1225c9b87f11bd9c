// Packet checks and builders of the 6in4 data path (RFC 4213): pure functions on buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace v6tunnel::datapath {

constexpr std::size_t kIp4HeaderMin = 20;
constexpr std::size_t kIp6Header = 40;
constexpr std::uint32_t kIp6MinMtu = 1280;

// Internet checksum (RFC 1071): one's-complement sum folded to 16 bits, not complemented.
std::uint32_t SumWords(const std::uint8_t* data, std::size_t len, std::uint32_t sum = 0);
std::uint16_t FoldSum(std::uint32_t sum);
// Sum of the IPv6 pseudo-header (RFC 8200 §8.1).
std::uint32_t Ip6PseudoSum(const std::uint8_t* ip6, std::uint32_t upperLength,
                           std::uint8_t nextHeader);

// A received IPv4 datagram carrying protocol 41 from remoteV4 (network order): on success the
// inner IPv6 packet is [*innerOffset, *innerOffset + *innerLength). Drops everything else.
// kLinkChatter: from the unspecified address to a link-scope multicast group, as the far end's
// device sends MLD reports before it has a link-local address (RFC 3810 §5.2.13): dropped, but
// not the far end's fault.
enum class Decap { kOk, kMalformed, kWrongSender, kNotIpv6, kImplausibleSource, kLinkChatter };
Decap Decapsulate(const std::uint8_t* pkt, std::size_t len, std::uint32_t remoteV4,
                  const std::uint8_t ownV6[16], std::size_t* innerOffset, std::size_t* innerLength);

// RFC 4213 §3.6: an inner source that no honest peer sends (unspecified, loopback, multicast,
// IPv4-mapped or -compatible, or our own address; ownV6 may be null).
bool ImplausibleSource(const std::uint8_t src[16], const std::uint8_t ownV6[16]);
// The packet (its IPv6 header) goes from the unspecified address to ff02::/16.
bool LinkChatter(const std::uint8_t* ip6);

// True for a well-formed IPv6 packet of exactly len bytes.
bool WellFormedIp6(const std::uint8_t* pkt, std::size_t len);

// ICMPv6 Packet Too Big (RFC 4443 §3.2) from `from` about the packet `pkt`, written to out
// (at least kIp6MinMtu bytes). Result: its length, or 0 when no error may be sent for pkt
// (RFC 4443 §2.4 e: errors, unspecified or multicast sources).
std::size_t BuildPacketTooBig(const std::uint8_t* pkt, std::size_t len, std::uint32_t mtu,
                              const std::uint8_t from[16], std::uint8_t* out);

// The ICMPv6 Echo Reply (RFC 4443 §4.2) to an Echo Request `pkt` of len bytes, in place: the
// addresses swapped, the type and checksum changed. False (pkt untouched) when pkt is not a
// well-formed Echo Request without extension headers to a unicast address.
bool TurnIntoEchoReply(std::uint8_t* pkt, std::size_t len);

}  // namespace v6tunnel::datapath
