/*
 * Reads and writes the client's settings as text values under one key of the local machine's
 * registry. Each load or save opens the key for itself and leaves the result of opening to the
 * text helpers: for reading, a key that is not open means empty text, for writing it is an error.
 * Failures leave as SettingsError. The password is scrambled on saving and unscrambled on loading,
 * so those two steps must stay each other's inverse.
 */
#include "client/settings.h"

#include <string>
#include <string_view>

#include "crypto/encrypt.h"
#include "platform/registry.h"

namespace v6tunnel {
namespace {

using platform::RegKey;
using platform::RegKind;
using platform::RegStatus;

constexpr char kKeyPath[] = "\\SOFTWARE\\Zarvoke\\IPv6Tunnel";
constexpr char kTunnelServer[] = "tunnel-server";
constexpr char kUsername[] = "username";
constexpr char kPassword[] = "password";
constexpr char kTransport[] = "transport";
constexpr char kDatapath[] = "datapath";
constexpr char kTls[] = "tls";
constexpr char kTlsPin[] = "tls-pin";

// Builds texts such as "Failed to get data for 'username'". It does not return, so callers need no
// path after it.
[[noreturn]] void Fail(std::string_view what, std::string_view name) {
  throw SettingsError(std::string(what) + " '" + std::string(name) + "'");
}

// A missing value (or a key that is not open) reads as the empty text; the text ends at its
// length or its first zero byte.
ShortString ReadText(const RegKey& key, const char* name) {
  if (!key.IsOpen()) return ShortString();
  platform::RegValue value;
  RegStatus st = key.QueryValue(name, &value);
  if (st == RegStatus::kNotFound) return ShortString();
  if (st != RegStatus::kOk) Fail("Failed to get data for", name);
  // Both string kinds are accepted, and the text of an expandable one is used without expanding it
  // here.
  if (value.kind != RegKind::kSz && value.kind != RegKind::kExpandSz)
    Fail("Invalid data type for", name);
  std::string_view text = value.data;
  // With no zero byte, find gives npos and substr takes the whole text.
  return ShortString(text.substr(0, text.find('\0')));
}

// Stored as the text's bytes, without a terminating zero.
void WriteText(RegKey& key, const char* name, const ShortString& text) {
  // A key that could not be opened is reported here, under the name of the first value written.
  if (!key.IsOpen() || key.SetValue(name, RegKind::kSz, text.view()) != RegStatus::kOk)
    Fail("Failed to set data for", name);
}

}  // namespace

void LoadSettings(SettingsFields& fields) {
  RegKey key;
  key.Open(platform::RegRoot::kLocalMachine, kKeyPath, /*create=*/false);
  fields.tunnelServer = ReadText(key, kTunnelServer);
  fields.username = ReadText(key, kUsername);
  fields.password = Unscramble(ReadText(key, kPassword));
}

void SaveSettings(const SettingsFields& fields) {
  RegKey key;
  key.Open(platform::RegRoot::kLocalMachine, kKeyPath, /*create=*/true);
  WriteText(key, kTunnelServer, fields.tunnelServer);
  WriteText(key, kUsername, fields.username);
  WriteText(key, kPassword, Scramble(fields.password));
}

namespace {
// Opens the key without creating it, so asking for an optional value leaves the registry
// unchanged.
ShortString LoadExtraSetting(const char* name) {
  RegKey key;
  key.Open(platform::RegRoot::kLocalMachine, kKeyPath, /*create=*/false);
  return ReadText(key, name);
}
}  // namespace

ShortString LoadTransportSetting() { return LoadExtraSetting(kTransport); }
ShortString LoadDatapathSetting() { return LoadExtraSetting(kDatapath); }
ShortString LoadTlsSetting() { return LoadExtraSetting(kTls); }
ShortString LoadTlsPinSetting() { return LoadExtraSetting(kTlsPin); }

}  // namespace v6tunnel
