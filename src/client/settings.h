// Saved connection settings: the window's three fields kept in the registry key
// "\SOFTWARE\Zarvoke\IPv6Tunnel" under HKEY_LOCAL_MACHINE, the password only scrambled.
#pragma once

#include <stdexcept>

#include "util/short_string.h"

namespace v6tunnel {

// A registry failure; what() is the text shown in the error box.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SettingsFields {
  ShortString tunnelServer, username, password;
};

// Fills the fields in order; a field read before a failure stays filled. A missing key or
// value reads as the empty text. Throws SettingsError.
void LoadSettings(SettingsFields& fields);
// Writes the three values in order (the password scrambled); throws SettingsError naming the
// first value that failed, the values before it already written.
void SaveSettings(const SettingsFields& fields);

// The value "transport" beside the three (not on the form, never written by the window): ""
// when missing. Throws SettingsError as LoadSettings.
ShortString LoadTransportSetting();
// The value "datapath" (auto, kernel or user) beside them, as LoadTransportSetting.
ShortString LoadDatapathSetting();
// The values "tls" (auto, required or off) and "tls-pin" (the server key's SHA-256) beside
// them, as LoadTransportSetting.
ShortString LoadTlsSetting();
ShortString LoadTlsPinSetting();

}  // namespace v6tunnel
