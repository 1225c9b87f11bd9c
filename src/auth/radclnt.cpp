// The RADIUS client: server table, Access-Request exchanges, slot rotation.
#include "auth/radclnt.h"

#include <cstring>

#include "config/plinmisc.h"
#include "config/sys_log.h"
#include "net/win_sock.h"
#include "platform/time.h"
#include "util/clock.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

struct RadiusState {
  IPv4Value Servers[kRadiusSlots] = {};
  std::uint16_t Port = kRadiusPort;
  int CurrentSlot = 1;
  ShortString Secret;
  std::uint32_t TimeoutMs = kRadiusTimeout * 1000u;
  std::uint16_t Tries = kRadiusTries;
  ConfigStamp ConfigTime = 0;
  std::uint8_t Identifier = 0;
  RadiusAuthenticatorSeed LastSeed;
};
RadiusState state;

// Header of an Access-Request: the authenticator first (password hiding reads it).
void BeginRequest(RadiusPacket& request) {
  InitRadiusPacket(request);
  MakeRequestAuthenticator(request.Data + 4, state.LastSeed);
  request.Data[0] = rcAccessRequest;
  request.Data[1] = ++state.Identifier;
}

// NAS-IP-Address and Vendor-Specific, then the Length field. False when a value is too long.
bool EndRequest(RadiusPacket& request, const ShortString& extraInfo) {
  ShortString vendor;
  if (!AddRadiusIntAttribute(request, raNasIpAddress, LocalHostAddress())) return false;
  if (!AppendVendorSubAttribute(vendor, ShortString::kMax, VendorNumber, extraInfo, 1))
    return false;
  if (!AddRadiusAttribute(request, raVendorSpecific, vendor)) return false;
  request.Data[2] = static_cast<std::uint8_t>(request.Length >> 8);
  request.Data[3] = static_cast<std::uint8_t>(request.Length);
  return true;
}

// Waits for a reply that passes the check until the deadline. A wait that fails outright
// sleeps the rest of the time instead of spinning.
bool AwaitReply(TSocket s, std::uint32_t deadline, const std::uint8_t authenticator[16],
                RadiusPacket& reply) {
  do {
    TFdSet readSet;
    FdZero(readSet);
    FdSet(readSet, s);
    std::int32_t left = MillisecondsLeft(deadline);
    if (left < 0) left = 0;
    winsock::TTimeVal wait{left / 1000, (left % 1000) * 1000};
    int ready = winsock::select(1, &readSet, nullptr, nullptr, &wait);
    if (ready < 0) {
      platform::SleepMs(static_cast<std::uint32_t>(left));
    } else if (ready > 0 && FdIsSet(readSet, s)) {
      reply.Length = winsock::recv(s, reinterpret_cast<char*>(reply.Data), sizeof reply.Data, 0);
      if (CheckRadiusReply(reply, state.Secret, authenticator)) return true;
    }
  } while (!DeadlinePassed(deadline));
  return false;
}

// Sends the request to the servers in turn, from the current slot, until one answers.
std::uint8_t Exchange(const RadiusPacket& request, RadiusPacket& reply) {
  const std::uint8_t* authenticator = request.Data + 4;
  TSocket s = winsock::socket(winsock::AfInet, winsock::SockDgram, 0);
  bool answered = false, tried = false;
  const int start = state.CurrentSlot;
  do {
    const IPv4Value server = state.Servers[state.CurrentSlot - 1];
    if (server != 0) {
      tried = true;
      winsock::TSockAddrIn to{};
      to.Family = winsock::AfInet;
      to.Port = winsock::htons(state.Port);
      to.Addr = server;
      for (int attempt = 0; attempt < state.Tries && !answered; ++attempt) {
        winsock::sendto(s, reinterpret_cast<const char*>(request.Data), request.Length, 0,
                        reinterpret_cast<const winsock::TSockAddr*>(&to), sizeof to);
        answered = AwaitReply(s, TickNow() + state.TimeoutMs, authenticator, reply);
      }
    }
    state.CurrentSlot = state.CurrentSlot % kRadiusSlots + 1;
  } while (!answered && state.CurrentSlot != start);
  if (s != winsock::InvalidSocket) winsock::closesocket(s);
  if (answered) return reply.Data[0] == rcAccessAccept ? rrAccepted : rrRefused;
  return tried ? rrNoAnswer : rrRefused;
}

}  // namespace

void LoadRadiusServers() {
  ShortString servers = ReadConfigString("radius", "servers", "0.0.0.0");
  state.Secret = ReadConfigString("radius", "secret", "");
  for (int slot = 0; slot < kRadiusSlots; ++slot) {
    ShortString word;
    TakeWord(servers, word);
    state.Servers[slot] = TextToIPv4(word);  // a host name gives 0: no look-up is made
    if (state.Servers[slot] != 0) SendSyslog("Radius Server " + IPv4ToText(state.Servers[slot]));
  }
}

void RadiusReloadIfChanged() {
  if (ConfigFileChanged(state.ConfigTime)) LoadRadiusServers();
}

IPv4Value LocalHostAddress() noexcept {
  char name[256];
  if (winsock::gethostname(name, sizeof name) != 0) return 0;
  winsock::THostEnt* host = winsock::gethostbyname(name);
  if (!host || !host->AddrList || !host->AddrList[0]) return 0;
  IPv4Value address;
  std::memcpy(&address, host->AddrList[0], 4);
  return address;
}

std::uint8_t RadiusPasswordRequest(const ShortString& userName, const ShortString& extraInfo,
                                   const ShortString& password, RadiusPacket& reply) {
  RadiusReloadIfChanged();
  RadiusPacket request;
  BeginRequest(request);
  ShortString hidden = password;
  const bool built = HideRadiusPassword(request, hidden, ShortString::kMax, state.Secret) &&
                     AddRadiusAttribute(request, raUserName, userName) &&
                     AddRadiusAttribute(request, raUserPassword, hidden) &&
                     EndRequest(request, extraInfo);
  std::memset(hidden.data(), 0, ShortString::kMax);
  if (!built) return rrRefused;
  return Exchange(request, reply);
}

std::uint8_t RadiusChallengeRequest(const ShortString& userName, const ShortString& extraInfo,
                                    const ShortString& challenge, const ShortString& response,
                                    std::uint8_t ident, RadiusPacket& reply) {
  RadiusReloadIfChanged();
  RadiusPacket request;
  BeginRequest(request);
  ShortString chap;
  chap.Append(static_cast<char>(ident));
  chap.Append(response.view());
  const bool built = AddRadiusAttribute(request, raUserName, userName) &&
                     AddRadiusAttribute(request, raChapChallenge, challenge) &&
                     AddRadiusAttribute(request, raChapPassword, chap) &&
                     EndRequest(request, extraInfo);
  if (!built) return rrRefused;
  return Exchange(request, reply);
}

IPv4Value RadiusServer(int slot) noexcept {
  return slot >= 1 && slot <= kRadiusSlots ? state.Servers[slot - 1] : 0;
}
int RadiusCurrentSlot() noexcept { return state.CurrentSlot; }
const ShortString& RadiusSecret() noexcept { return state.Secret; }
std::uint8_t RadiusIdentifier() noexcept { return state.Identifier; }

namespace radclnt_testing {
void SetPort(std::uint16_t port) noexcept { state.Port = port; }
void SetTimeoutMs(std::uint32_t ms) noexcept { state.TimeoutMs = ms; }
void SetTries(std::uint16_t tries) noexcept { state.Tries = tries; }
void SetCurrentSlot(int slot) noexcept {
  if (slot >= 1 && slot <= kRadiusSlots) state.CurrentSlot = slot;
}
void Reset() noexcept {
  const std::uint8_t identifier = state.Identifier;
  state = RadiusState();
  state.Identifier = identifier;
}
}  // namespace radclnt_testing

}  // namespace v6tunnel
