// Names of the platform's stores (profile sections and keys, registry keys and values) match
// after mapping only "A".."Z" to lower case.
#pragma once

#include <cstddef>
#include <string_view>

namespace v6tunnel::platform {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace v6tunnel::platform
