// RADIUS packets (RFC 2865): the packet record, attribute appending, User-Password hiding,
// the Vendor-Specific value, the Request Authenticator and the reply check. No state.
#pragma once

#include <cstdint>

#include "util/short_string.h"

namespace v6tunnel {

// One packet exactly as on the wire. Length is the offset of the next attribute while
// building, and the byte count a receive returned (negative on failure) for a reply.
struct RadiusPacket {
  std::uint8_t Data[2048];
  std::int32_t Length;
};

constexpr std::uint8_t rcAccessRequest = 1;
constexpr std::uint8_t rcAccessAccept = 2;
constexpr std::uint8_t rcAccessReject = 3;

constexpr std::uint8_t raUserName = 1;
constexpr std::uint8_t raUserPassword = 2;
constexpr std::uint8_t raChapPassword = 3;
constexpr std::uint8_t raNasIpAddress = 4;
constexpr std::uint8_t raVendorSpecific = 26;
constexpr std::uint8_t raChapChallenge = 60;

// Longest attribute value: the record's length byte holds value length + 2.
constexpr std::size_t kRadiusMaxValue = 253;
// Longest password that pads to a multiple of 16 within a short string.
constexpr std::size_t kRadiusMaxPassword = 239;

// The enterprise number of our Vendor-Specific attribute (a build setting).
extern const std::uint32_t VendorNumber;

// Length := 20 (the header); Data is left as it is.
void InitRadiusPacket(RadiusPacket& packet) noexcept;

// Appends a Type-Length-Value record. False, with the packet unchanged, when the packet would
// reach 2048 bytes or the value is longer than 253 bytes.
bool AddRadiusAttribute(RadiusPacket& packet, std::uint8_t type, const ShortString& value) noexcept;
// Appends a 6-byte record holding the 4 bytes of `value` as they lie in memory (so a value in
// network byte order goes out as such). False, unchanged, when it would reach 2048 bytes.
bool AddRadiusIntAttribute(RadiusPacket& packet, std::uint8_t type, std::uint32_t value) noexcept;

// RFC 2865 §5.2: pads the password with at least one zero byte to a multiple of 16 and hides
// it block by block, each block chained on the previous one as hidden. False, with the
// password unchanged, when the padded text would not fit in `maxLength` (at most 255) bytes.
bool HidePasswordBlocks(ShortString& password, std::size_t maxLength, const ShortString& secret,
                        const std::uint8_t authenticator[16]) noexcept;
// The same with the packet's Authenticator field (Data 4..19), which must be in place.
bool HideRadiusPassword(const RadiusPacket& packet, ShortString& password, std::size_t maxLength,
                        const ShortString& secret) noexcept;

// Appends one sub-attribute (type, length, value) to a Vendor-Specific value; an empty value
// first gets the 4-byte vendor id in network byte order. False, with the value unchanged, when
// the sub-attribute would not fit whole within `maxLength` bytes.
bool AppendVendorSubAttribute(ShortString& vendorValue, std::size_t maxLength,
                              std::uint32_t vendorId, const ShortString& subValue,
                              std::uint8_t vendorType) noexcept;

// The caller's record of the last Request Authenticator made.
struct RadiusAuthenticatorSeed {
  std::uint32_t Tick = 0;
  std::uint32_t Seed = 0;
  bool Used = false;
};
// The Request Authenticator: MD5 of the 8 hex digits of one LCG step of the tick count. A
// second request within the same millisecond steps on from the last seed instead, so that
// successive requests never share an authenticator (RFC 2865 §3).
void MakeRequestAuthenticator(std::uint8_t authenticator[16],
                              RadiusAuthenticatorSeed& last) noexcept;

// RFC 2865 §3: true when the reply's byte count equals its Length field (at least 20) and its
// Response Authenticator is MD5(Code+Identifier+Length+RequestAuthenticator+Attributes+Secret).
// Code and Identifier are not compared; the reply is not modified.
bool CheckRadiusReply(const RadiusPacket& reply, const ShortString& secret,
                      const std::uint8_t requestAuthenticator[16]) noexcept;

// a := a xor b over 16 bytes.
void XorBlock16(std::uint8_t a[16], const std::uint8_t b[16]) noexcept;

}  // namespace v6tunnel
