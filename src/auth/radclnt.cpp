// The RADIUS client: server table, Access-Request exchanges, slot rotation.
#include "auth/radclnt.h"

#include <atomic>
#include <cstring>
#include <mutex>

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
// Guards `state`. Held only to read or change it, never across a send or a wait, so
// exchanges of several callers run side by side.
std::mutex stateLock;
std::atomic<bool> abandoned{false};
std::atomic<int> waiting{0};

// Reads the table and the secret; the caller holds stateLock.
void LoadTable();

// The longest single wait, so that RadiusAbandon is noticed promptly.
constexpr std::int32_t kWaitSliceMs = 100;

// What one exchange needs of the module state, taken at its start.
struct ExchangeSettings {
  IPv4Value Servers[kRadiusSlots];
  std::uint16_t Port;
  ShortString Secret;
  std::uint32_t TimeoutMs;
  std::uint16_t Tries;
};

// Reload test, then the header of an Access-Request (the authenticator first: password
// hiding reads it) and the settings of this exchange, all under one short hold of the lock.
void BeginRequest(RadiusPacket& request, ExchangeSettings& settings) {
  InitRadiusPacket(request);
  std::lock_guard<std::mutex> lock(stateLock);
  if (ConfigFileChanged(state.ConfigTime)) LoadTable();
  MakeRequestAuthenticator(request.Data + 4, state.LastSeed);
  request.Data[0] = rcAccessRequest;
  request.Data[1] = ++state.Identifier;
  std::memcpy(settings.Servers, state.Servers, sizeof settings.Servers);
  settings.Port = state.Port;
  settings.Secret = state.Secret;
  settings.TimeoutMs = state.TimeoutMs;
  settings.Tries = state.Tries;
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
// The wait is cut into slices of at most kWaitSliceMs and ends early once abandoned.
bool AwaitReply(TSocket s, std::uint32_t deadline, const std::uint8_t authenticator[16],
                const ShortString& secret, RadiusPacket& reply) {
  do {
    if (abandoned.load()) return false;
    TFdSet readSet;
    FdZero(readSet);
    FdSet(readSet, s);
    std::int32_t left = MillisecondsLeft(deadline);
    if (left < 0) left = 0;
    if (left > kWaitSliceMs) left = kWaitSliceMs;
    winsock::TTimeVal wait{left / 1000, (left % 1000) * 1000};
    int ready = winsock::select(1, &readSet, nullptr, nullptr, &wait);
    if (ready < 0) {
      platform::SleepMs(static_cast<std::uint32_t>(left));
    } else if (ready > 0 && FdIsSet(readSet, s)) {
      reply.Length = winsock::recv(s, reinterpret_cast<char*>(reply.Data), sizeof reply.Data, 0);
      if (CheckRadiusReply(reply, secret, authenticator)) return true;
    }
  } while (!DeadlinePassed(deadline));
  return false;
}

// Sends the request to the servers in turn, from the current slot, until one answers. The
// slot rotation is written back after every slot visited; the sends and waits run unlocked.
std::uint8_t Exchange(const RadiusPacket& request, const ExchangeSettings& settings,
                      RadiusPacket& reply) {
  const std::uint8_t* authenticator = request.Data + 4;
  TSocket s = winsock::socket(winsock::AfInet, winsock::SockDgram, 0);
  bool answered = false, tried = false;
  int slot;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    slot = state.CurrentSlot;
  }
  const int start = slot;
  waiting.fetch_add(1);
  do {
    const IPv4Value server = settings.Servers[slot - 1];
    if (server != 0 && !abandoned.load()) {
      tried = true;
      winsock::TSockAddrIn to{};
      to.Family = winsock::AfInet;
      to.Port = winsock::htons(settings.Port);
      to.Addr = server;
      for (int attempt = 0; attempt < settings.Tries && !answered && !abandoned.load(); ++attempt) {
        winsock::sendto(s, reinterpret_cast<const char*>(request.Data), request.Length, 0,
                        reinterpret_cast<const winsock::TSockAddr*>(&to), sizeof to);
        answered =
            AwaitReply(s, TickNow() + settings.TimeoutMs, authenticator, settings.Secret, reply);
      }
    } else if (server != 0) {
      tried = true;
    }
    slot = slot % kRadiusSlots + 1;
    std::lock_guard<std::mutex> lock(stateLock);
    state.CurrentSlot = slot;
  } while (!answered && slot != start);
  waiting.fetch_sub(1);
  if (s != winsock::InvalidSocket) winsock::closesocket(s);
  if (answered) return reply.Data[0] == rcAccessAccept ? rrAccepted : rrRefused;
  return tried ? rrNoAnswer : rrRefused;
}

void LoadTable() {
  ShortString servers = ReadConfigString("radius", "servers", "0.0.0.0");
  state.Secret = ReadConfigString("radius", "secret", "");
  for (int slot = 0; slot < kRadiusSlots; ++slot) {
    ShortString word;
    TakeWord(servers, word);
    state.Servers[slot] = TextToIPv4(word);  // a host name gives 0: no look-up is made
    if (state.Servers[slot] != 0) SendSyslog("Radius Server " + IPv4ToText(state.Servers[slot]));
  }
}

}  // namespace

std::span<const char* const> RadiusKeys() noexcept {
  static constexpr const char* kKeys[] = {"servers", "secret"};
  return kKeys;
}

void LoadRadiusServers() {
  std::lock_guard<std::mutex> lock(stateLock);
  LoadTable();
}

void RadiusReloadIfChanged() {
  std::lock_guard<std::mutex> lock(stateLock);
  if (ConfigFileChanged(state.ConfigTime)) LoadTable();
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
  RadiusPacket request;
  ExchangeSettings settings;
  BeginRequest(request, settings);
  ShortString hidden = password;
  const bool built = HideRadiusPassword(request, hidden, ShortString::kMax, settings.Secret) &&
                     AddRadiusAttribute(request, raUserName, userName) &&
                     AddRadiusAttribute(request, raUserPassword, hidden) &&
                     EndRequest(request, extraInfo);
  std::memset(hidden.data(), 0, ShortString::kMax);
  if (!built) return rrRefused;
  return Exchange(request, settings, reply);
}

std::uint8_t RadiusChallengeRequest(const ShortString& userName, const ShortString& extraInfo,
                                    const ShortString& challenge, const ShortString& response,
                                    std::uint8_t ident, RadiusPacket& reply) {
  RadiusPacket request;
  ExchangeSettings settings;
  BeginRequest(request, settings);
  ShortString chap;
  chap.Append(static_cast<char>(ident));
  chap.Append(response.view());
  const bool built = AddRadiusAttribute(request, raUserName, userName) &&
                     AddRadiusAttribute(request, raChapChallenge, challenge) &&
                     AddRadiusAttribute(request, raChapPassword, chap) &&
                     EndRequest(request, extraInfo);
  if (!built) return rrRefused;
  return Exchange(request, settings, reply);
}

void RadiusAbandon(bool on) noexcept { abandoned.store(on); }
int RadiusWaiting() noexcept { return waiting.load(); }

IPv4Value RadiusServer(int slot) noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  return slot >= 1 && slot <= kRadiusSlots ? state.Servers[slot - 1] : 0;
}
int RadiusCurrentSlot() noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  return state.CurrentSlot;
}
ShortString RadiusSecret() noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  return state.Secret;
}
std::uint8_t RadiusIdentifier() noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  return state.Identifier;
}

namespace radclnt_testing {
void SetPort(std::uint16_t port) noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  state.Port = port;
}
void SetTimeoutMs(std::uint32_t ms) noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  state.TimeoutMs = ms;
}
void SetTries(std::uint16_t tries) noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  state.Tries = tries;
}
void SetCurrentSlot(int slot) noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  if (slot >= 1 && slot <= kRadiusSlots) state.CurrentSlot = slot;
}
void Reset() noexcept {
  std::lock_guard<std::mutex> lock(stateLock);
  const std::uint8_t identifier = state.Identifier;
  state = RadiusState();
  state.Identifier = identifier;
  abandoned.store(false);
}
}  // namespace radclnt_testing

}  // namespace v6tunnel
