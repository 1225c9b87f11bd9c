/*
 * Turns the two TLS settings into a policy and finds the server's TLS offer in its greeting. Text
 * that is not understood raises no error but sets a flag in the policy for the caller to act on.
 */
#include "client/tls_policy.h"

#include "util/strstuff.h"

namespace v6tunnel {

TTlsPolicy ParseTlsPolicy(std::string_view setting, std::string_view pin) {
  TTlsPolicy p;
  while (!pin.empty() && (pin.front() == ' ' || pin.front() == '\t')) pin.remove_prefix(1);
  // A pin of blanks alone counts as none.
  if (!pin.empty()) {
    p.havePin = ParseTlsPin(pin, p.pin);
    p.badPin = !p.havePin;
  }
  std::string lower;
  // Blanks are dropped wherever they stand and case is ignored, so " Off " reads as "off".
  for (char c : setting)
    if (c != ' ' && c != '\t') lower += LowerChar(c);
  if (lower.empty()) {
    // The pin's text decides, not whether it parsed: even a malformed pin makes an empty setting
    // mean required.
    p.setting = pin.empty() ? TTlsSetting::tlsAuto : TTlsSetting::tlsRequired;
  } else if (lower == "auto") {
    p.setting = TTlsSetting::tlsAuto;
  } else if (lower == "required") {
    p.setting = TTlsSetting::tlsRequired;
  } else if (lower == "off") {
    p.setting = TTlsSetting::tlsOff;
  } else {
    // An unknown word counts as required, so a misspelt "off" does not turn TLS off.
    p.setting = TTlsSetting::tlsRequired;
    p.known = false;
  }
  return p;
}

const char* TlsSettingName(TTlsSetting setting) {
  switch (setting) {
    case TTlsSetting::tlsRequired:
      return "required";
    case TTlsSetting::tlsOff:
      return "off";
    case TTlsSetting::tlsAuto:
      break;
  }
  return "auto";
}

bool TlsOfferOf(const ShortString& greeting) {
  ShortString rest = greeting;
  ShortString word;
  TakeWord(rest, word);  // "+OK"
  TakeWord(rest, word);  // the challenge
  for (TakeWord(rest, word); !word.empty(); TakeWord(rest, word))
    if (word.view() == "tls") return true;
  return false;
}

}  // namespace v6tunnel
