// RADIUS replies come from anywhere on the network: any datagram, with any Length field, passes
// the reply check only with the right Response Authenticator and is never read beyond its
// bytes. Requests built from any texts keep every record well formed and the password hiding
// reversible.
// deps: v6_auth
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/radobj.h"
#include "crypto/md5.h"

using namespace v6tunnel;

namespace {

std::string Md5(const std::string& bytes) {
  std::uint8_t d[16];
  MD5Buffer(bytes.data(), static_cast<std::int32_t>(bytes.size()), d);
  return std::string(reinterpret_cast<char*>(d), 16);
}

void CheckReply(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::size_t secretLength = data[0];
  const bool fixField = data[1] & 1;
  data += 2;
  size -= 2;
  const ShortString secret(
      std::string_view(reinterpret_cast<const char*>(data), std::min(secretLength, size)));
  const std::uint8_t requestAuthenticator[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

  // The bytes behind the datagram are poisoned, so a read past them is caught.
  const std::size_t n = std::min<std::size_t>(size, sizeof(RadiusPacket::Data));
  auto* reply = static_cast<RadiusPacket*>(std::malloc(sizeof(RadiusPacket)));
  std::memcpy(reply->Data, data, n);
  if (fixField && n >= 4) {  // a Length field that matches, to reach the digest more often
    reply->Data[2] = static_cast<std::uint8_t>(n >> 8);
    reply->Data[3] = static_cast<std::uint8_t>(n);
  }
  reply->Length = static_cast<int>(n);
  ASAN_POISON_MEMORY_REGION(reply->Data + n, sizeof reply->Data - n);
  const bool passed = CheckRadiusReply(*reply, secret, requestAuthenticator);
  if (passed) {
    const std::string bytes(reinterpret_cast<const char*>(reply->Data), n);
    if (n < 20 || ((bytes[2] & 0xFF) << 8 | (bytes[3] & 0xFF)) != static_cast<int>(n)) abort();
    std::string signedPart = bytes;
    signedPart.replace(4, 16, reinterpret_cast<const char*>(requestAuthenticator), 16);
    if (Md5(signedPart + secret.str()) != bytes.substr(4, 16)) abort();
  }
  ASAN_UNPOISON_MEMORY_REGION(reply->Data + n, sizeof reply->Data - n);
  std::free(reply);
}

void BuildRequest(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const std::size_t a = data[0], b = data[1], c = data[2];
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  auto part = [&](std::size_t at, std::size_t len) {
    return ShortString(std::string_view(text).substr(std::min(at, text.size()), len));
  };
  const ShortString secret = part(0, a), name = part(a, b), extra = part(a + b, c);
  ShortString password = part(a + b + c, 255);
  const ShortString clear = password;

  RadiusPacket request;
  InitRadiusPacket(request);
  std::memset(request.Data + 4, 0x5A, 16);
  if (HideRadiusPassword(request, password, 255, secret)) {
    if (password.size() % 16 != 0 || password.size() <= clear.size()) abort();
    // Reveal again (RFC 2865 §5.2) and compare with the padded clear text.
    std::string chain(reinterpret_cast<const char*>(request.Data + 4), 16), revealed;
    for (std::size_t at = 0; at < password.size(); at += 16) {
      const std::string pad = Md5(secret.str() + chain);
      for (int i = 0; i < 16; ++i) revealed += static_cast<char>(password[at + i] ^ pad[i]);
      chain = password.str().substr(at, 16);
    }
    std::string padded = clear.str();
    padded.resize(password.size(), '\0');
    if (revealed != padded) abort();
  } else if (clear.size() < 240) {
    abort();
  }
  ShortString vendor;
  AppendVendorSubAttribute(vendor, 255, VendorNumber, extra, 1);
  AddRadiusAttribute(request, 1, name);
  AddRadiusAttribute(request, 2, password);
  AddRadiusAttribute(request, 26, vendor);
  // Every record is whole: the length bytes walk exactly to the end.
  int at = 20;
  while (at < request.Length) {
    if (request.Data[at + 1] < 2) abort();
    at += request.Data[at + 1];
  }
  if (at != request.Length || request.Length >= 2048) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    CheckReply(data + 1, size - 1);
  else
    BuildRequest(data + 1, size - 1);
  return 0;
}
