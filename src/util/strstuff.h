// Words and numbers of short strings. Only the space (0x20) separates words; nothing fails.
#pragma once

#include <cstdint>

#include "util/short_string.h"

namespace v6tunnel {

// The first word: leading spaces skipped, up to the next space or the end.
ShortString FirstWord(const ShortString& text) noexcept;
// What follows the first word and the spaces directly after it, unchanged.
ShortString AfterFirstWord(const ShortString& text) noexcept;
// word = FirstWord(text); text = AfterFirstWord(old text).
void TakeWord(ShortString& text, ShortString& word) noexcept;
// The bytes before the first separator, taken off the text together with the separator;
// the whole text (leaving it empty) when the separator does not occur.
ShortString SplitAt(ShortString& text, char separator) noexcept;
// "A".."Z" mapped to "a".."z"; every other byte unchanged.
ShortString LowerStr(const ShortString& text) noexcept;
inline char LowerChar(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
// Decimal text, "-" for negatives.
ShortString IntToText(std::int32_t value) noexcept;
// Decimal with optional sign, or "$" hexadecimal, after leading spaces; for text that is not a
// number, the magnitude of the digits read before the reading stopped.
std::int32_t TextToInt(const ShortString& text) noexcept;

}  // namespace v6tunnel
