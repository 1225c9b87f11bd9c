// When the client protects its dialogue with TLS: the "tls" setting (auto, required, off),
// the "tls-pin" setting, and the server's offer, the word "tls" after the greeting's
// challenge (a word other servers do not send).
#pragma once

#include <string>
#include <string_view>

#include "net/tls_channel.h"
#include "util/short_string.h"

namespace v6tunnel {

enum class TTlsSetting { tlsAuto, tlsRequired, tlsOff };

struct TTlsPolicy {
  TTlsSetting setting = TTlsSetting::tlsAuto;
  bool known = true;     // false: an unknown "tls" value, taken as required
  bool havePin = false;  // a pin is set: the server must hold that key
  bool badPin = false;   // "tls-pin" is set but is no SHA-256 pin
  TTlsPin pin{};
};
// "auto", "required" or "off", ignoring ASCII case and blanks around; unset is auto, or
// required when a pin is set; an unknown value is required (never a silent downgrade).
TTlsPolicy ParseTlsPolicy(std::string_view setting, std::string_view pin);
const char* TlsSettingName(TTlsSetting setting);

// Whether a greeting offers TLS: the word "tls" after the challenge.
bool TlsOfferOf(const ShortString& greeting);

}  // namespace v6tunnel
