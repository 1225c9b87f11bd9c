// Private-profile (INI) string reading, with the rules of the Windows service:
// "[section]" headers and "key=value" lines; section and key matched ignoring the case of
// A-Z; blanks (space, tab, CR) around section, key and value trimmed; one pair of matching
// surrounding quotes (" or ') removed from the value; lines whose first non-blank is ";" are
// comments; the first matching key (in file order, over every section of that name) wins.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace v6tunnel::platform {

// Looks one key up, line by line.
class ProfileScanner {
 public:
  ProfileScanner(std::string_view section, std::string_view key);
  // Feeds one line without its line end; true once the key is found (then stop feeding).
  bool Feed(std::string_view line);
  const std::string& value() const { return value_; }

 private:
  std::string section_, key_;
  bool in_section_ = false;
  bool found_ = false;
  std::string value_;
};

// Looks the key up in an INI text; nothing when the section or key is missing.
std::optional<std::string> ProfileLookup(std::string_view text, std::string_view section,
                                         std::string_view key);

// The value from the INI file at `path`, or `fallback` when the file, section or key is
// missing; either is cut to `size` - 1 bytes (a buffer of `size` bytes with its zero).
std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view fallback, std::size_t size, std::string_view path);

}  // namespace v6tunnel::platform
