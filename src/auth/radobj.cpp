// RADIUS packets, RFC 2865.
#include "auth/radobj.h"

#include <cstring>

#include "crypto/encrypt.h"
#include "crypto/md5.h"
#include "util/clock.h"
#include "util/hex.h"

#ifndef V6_RADIUS_VENDOR_NUMBER
#error "V6_RADIUS_VENDOR_NUMBER must be set by the build"
#endif

namespace v6tunnel {

const std::uint32_t VendorNumber = V6_RADIUS_VENDOR_NUMBER;

namespace {
constexpr std::int32_t kPacketSize = sizeof(RadiusPacket::Data);
// Code (1 byte), Identifier (1), Length (2) and Authenticator (16); attributes start right after.
constexpr std::int32_t kHeaderSize = 20;
}  // namespace

void InitRadiusPacket(RadiusPacket& packet) noexcept { packet.Length = kHeaderSize; }

// RFC 2865 §5: Type, Length (value + 2), Value.
bool AddRadiusAttribute(RadiusPacket& packet, std::uint8_t type,
                        const ShortString& value) noexcept {
  const std::int32_t n = static_cast<std::int32_t>(value.size());
  if (n > static_cast<std::int32_t>(kRadiusMaxValue)) return false;
  // The largest packet is 2047 bytes: at Length 2000 a value of 45 bytes still fits and one of 46
  // is refused. A Length below the header, such as a failed receive leaves, is refused too.
  if (packet.Length < kHeaderSize || packet.Length + n + 2 >= kPacketSize) return false;
  std::uint8_t* p = packet.Data + packet.Length;
  p[0] = type;
  // The length counts its own two header bytes, so "alice" gives 7; the limit of 253 above keeps
  // the sum within one byte.
  p[1] = static_cast<std::uint8_t>(n + 2);
  if (n) std::memcpy(p + 2, value.data(), static_cast<std::size_t>(n));
  packet.Length += n + 2;
  return true;
}

bool AddRadiusIntAttribute(RadiusPacket& packet, std::uint8_t type, std::uint32_t value) noexcept {
  if (packet.Length < kHeaderSize || packet.Length + 6 >= kPacketSize) return false;
  std::uint8_t* p = packet.Data + packet.Length;
  p[0] = type;
  p[1] = 6;
  std::memcpy(p + 2, &value, 4);
  packet.Length += 6;
  return true;
}

// RFC 2865 §5.2: c(1) = p1 xor MD5(S + RA), c(i) = p(i) xor MD5(S + c(i-1)). The secret is
// digested whole, however long.
bool HidePasswordBlocks(ShortString& password, std::size_t maxLength, const ShortString& secret,
                        const std::uint8_t authenticator[16]) noexcept {
  if (maxLength > ShortString::kMax) maxLength = ShortString::kMax;
  // Rounds up to the next multiple of 16 and adds a whole block when the size already is one: 5
  // gives 16, 16 gives 32, 239 gives 240. A size of 240 would give 256, which no short string
  // holds.
  const std::size_t padded = (password.size() / 16 + 1) * 16;
  if (padded > maxLength) return false;
  // The zero fill is the padding.
  std::uint8_t text[ShortString::kMax + 1] = {};
  std::memcpy(text, password.data(), password.size());
  const std::uint8_t* chain = authenticator;
  for (std::size_t at = 0; at < padded; at += 16) {
    MD5Context context;
    std::uint8_t digest[16];
    MD5Init(context);
    MD5Update(context, secret.data(), static_cast<std::int32_t>(secret.size()));
    MD5Update(context, chain, 16);
    MD5Final(digest, context);
    XorBlock16(text + at, digest);
    // The block at this place is already hidden, and the next digest must be chained on it in that
    // form.
    chain = text + at;
  }
  password.Assign(std::string_view(reinterpret_cast<const char*>(text), padded));
  std::memset(text, 0, sizeof text);
  return true;
}

bool HideRadiusPassword(const RadiusPacket& packet, ShortString& password, std::size_t maxLength,
                        const ShortString& secret) noexcept {
  // Data 4..19 must hold the final authenticator by now. Writing it afterwards would leave the
  // first block hidden with a different one than the server receives.
  return HidePasswordBlocks(password, maxLength, secret, packet.Data + 4);
}

// RFC 2865 §5.26: Vendor-Id, then Vendor-Type, Vendor-Length (value + 2), Value.
bool AppendVendorSubAttribute(ShortString& vendorValue, std::size_t maxLength,
                              std::uint32_t vendorId, const ShortString& subValue,
                              std::uint8_t vendorType) noexcept {
  if (maxLength > ShortString::kMax) maxLength = ShortString::kMax;
  const std::size_t head = vendorValue.empty() ? 4 : 0;
  // Tested before anything is appended, so a refusal changes nothing. With maxLength 255 an empty
  // value takes up to 249 bytes (4 + 2 + 249), but AddRadiusAttribute accepts 253 in all, so 247
  // is the most that can be sent.
  if (vendorValue.size() + head + 2 + subValue.size() > maxLength) return false;
  if (head) {
    // Shifts give network byte order on any host: 0x01020304 becomes the bytes 1, 2, 3, 4.
    const char id[4] = {static_cast<char>(vendorId >> 24), static_cast<char>(vendorId >> 16),
                        static_cast<char>(vendorId >> 8), static_cast<char>(vendorId)};
    vendorValue.Assign(std::string_view(id, 4));
  }
  vendorValue.Append(static_cast<char>(vendorType));
  vendorValue.Append(static_cast<char>(subValue.size() + 2));
  vendorValue.Append(subValue.view());
  return true;
}

void MakeRequestAuthenticator(std::uint8_t authenticator[16],
                              RadiusAuthenticatorSeed& last) noexcept {
  const std::uint32_t tick = TickNow();
  // Used tells a fresh record from a real request made at tick 0. `last` is read here and replaced
  // below, so callers sharing one record must take turns; BeginRequest does this under its lock.
  const std::uint32_t seed = last.Used && last.Tick == tick ? LcgNext(last.Seed) : LcgNext(tick);
  last = RadiusAuthenticatorSeed{tick, seed, true};
  const ShortString text = Hex8(seed);
  MD5Buffer(text.data(), static_cast<std::int32_t>(text.size()), authenticator);
}

// RFC 2865 §3, Response Authenticator. The digest is fed in pieces, so the reply stays as
// received and nothing beyond its storage is touched.
bool CheckRadiusReply(const RadiusPacket& reply, const ShortString& secret,
                      const std::uint8_t requestAuthenticator[16]) noexcept {
  const std::int32_t n = reply.Length;
  // Must come before any use of Data: a failed receive has a negative count, and the digest below
  // takes n - 20 bytes as its last part of the packet.
  if (n < kHeaderSize || n > kPacketSize) return false;
  // Network byte order: the bytes 1 and 44 give 300.
  const std::int32_t field = (std::int32_t{reply.Data[2]} << 8) | reply.Data[3];
  if (field != n) return false;
  MD5Context context;
  std::uint8_t digest[16];
  MD5Init(context);
  MD5Update(context, reply.Data, 4);
  // The request's authenticator stands in for bytes 4..19 of the reply, which hold the digest
  // being checked. This ties the reply to the request it answers.
  MD5Update(context, requestAuthenticator, 16);
  MD5Update(context, reply.Data + kHeaderSize, n - kHeaderSize);
  MD5Update(context, secret.data(), static_cast<std::int32_t>(secret.size()));
  MD5Final(digest, context);
  // Constant time: every byte is compared whatever the first difference.
  std::uint8_t diff = 0;
  for (int i = 0; i < 16; ++i) diff |= static_cast<std::uint8_t>(digest[i] ^ reply.Data[4 + i]);
  return diff == 0;
}

// Works in 32-bit words copied by memcpy, so neither block needs alignment; the host's byte order
// does not affect the result.
void XorBlock16(std::uint8_t a[16], const std::uint8_t b[16]) noexcept {
  for (int i = 0; i < 16; i += 4) {
    std::uint32_t x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    x ^= y;
    std::memcpy(a + i, &x, 4);
  }
}

}  // namespace v6tunnel
