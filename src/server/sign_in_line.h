// The client's sign-in line: "tunnel <user> <r><response> host", where the third word is two
// hexadecimal digits of the random byte r followed by the 32 of the MD5 response; a client
// that was offered routed prefixes may ask for one with the word "prefix" after "host".
#pragma once

#include <cstdint>

#include "util/short_string.h"

namespace v6tunnel {

struct TSignIn {
  ShortString user;
  std::uint8_t ident = 0;
  ShortString response;  // the 16 digest bytes
  bool wantsPrefix = false;
};

// False when the line is not a sign-in of exactly that form.
bool ParseSignIn(const ShortString& line, TSignIn& signIn);

// Names from the network, fit for a log line and a terminal: control bytes, DEL, bytes 0x80
// to 0x9F and every byte that is not part of well-formed UTF-8 become "?"; UTF-8 characters
// from U+00A0 on are kept (C1 controls written as UTF-8 are not).
ShortString LogSafe(const ShortString& text);

}  // namespace v6tunnel
