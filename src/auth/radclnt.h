// The RADIUS client: up to four servers and the shared secret from section "radius" of
// plindor.ini (reloaded when the file changes), and two blocking Access-Request exchanges that
// try the servers in turn. The module state sits behind a lock held only to read or change it,
// never across a network wait: exchanges of several threads run side by side, and a single
// caller sees the slot rotation exactly as if the state were unlocked.
#pragma once

#include <cstdint>
#include <span>

#include "auth/radobj.h"
#include "util/addrtext.h"
#include "util/short_string.h"

namespace v6tunnel {

// Exchange results.
constexpr std::uint8_t rrAccepted = 0;  // a server answered Access-Accept
constexpr std::uint8_t rrRefused = 1;   // any other answer, no server configured, or refused here
constexpr std::uint8_t rrNoAnswer = 2;  // servers were tried; none gave a reply that checked

constexpr int kRadiusSlots = 4;
constexpr std::uint16_t kRadiusPort = 1645;
constexpr std::uint16_t kRadiusTimeout = 5;  // seconds per try
constexpr std::uint16_t kRadiusTries = 4;    // sends per server and exchange

// Sends User-Name, User-Password (hidden), NAS-IP-Address, Vendor-Specific. A password longer
// than 239 bytes, or a name or extra information too long for one attribute, is refused
// (rrRefused) without sending anything. `reply` holds the checked answer when one came.
std::uint8_t RadiusPasswordRequest(const ShortString& userName, const ShortString& extraInfo,
                                   const ShortString& password, RadiusPacket& reply);
// Sends User-Name, CHAP-Challenge, CHAP-Password (ident, then response), NAS-IP-Address,
// Vendor-Specific; too-long values are refused as above.
std::uint8_t RadiusChallengeRequest(const ShortString& userName, const ShortString& extraInfo,
                                    const ShortString& challenge, const ShortString& response,
                                    std::uint8_t ident, RadiusPacket& reply);

// The keys of section "radius" read here.
std::span<const char* const> RadiusKeys() noexcept;

// Reads "servers" and "secret" of section "radius"; logs "Radius Server a.b.c.d" for every
// server slot filled. The current slot is left alone.
void LoadRadiusServers();

// Loads the table again when plindor.ini changed (or cannot be read); every exchange begins
// with it.
void RadiusReloadIfChanged();

// The first IPv4 address of this host's name (network byte order), or 0.
IPv4Value LocalHostAddress() noexcept;

// On: every exchange waiting for a reply ends within a tenth of a second, and every later one
// at once, with no answer (rrNoAnswer; rrRefused when no server is configured), sending no
// more. The server's stop sets it; nothing clears it but Reset.
void RadiusAbandon(bool on = true) noexcept;
// Exchanges under way now (sending or waiting).
int RadiusWaiting() noexcept;

// Module state, read-only.
IPv4Value RadiusServer(int slot) noexcept;  // slot 1..4; 0 when empty
int RadiusCurrentSlot() noexcept;           // where the next exchange starts
ShortString RadiusSecret() noexcept;
std::uint8_t RadiusIdentifier() noexcept;  // of the last request built

namespace radclnt_testing {
// The program keeps port 1645, 5 s per try and 4 tries; tests shorten them.
void SetPort(std::uint16_t port) noexcept;
void SetTimeoutMs(std::uint32_t ms) noexcept;
void SetTries(std::uint16_t tries) noexcept;
void SetCurrentSlot(int slot) noexcept;
// Back to the start-up state: empty table and secret, slot 1, file time 0, program settings,
// not abandoned.
// The identifier keeps counting, as it does for the whole run.
void Reset() noexcept;
}  // namespace radclnt_testing

}  // namespace v6tunnel
