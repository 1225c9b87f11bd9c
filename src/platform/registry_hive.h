// The hive's REGEDIT4 text form: values, keys, parsing and writing. Pure: no files here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace v6tunnel::platform {

// Value kinds, numbered as the hive's "hex(N):" marks them; any other number is kept as is.
enum class RegKind : std::uint32_t {
  kNone = 0,
  kSz = 1,
  kExpandSz = 2,
  kBinary = 3,
  kDword = 4,
  kMultiSz = 7,
};

struct RegValue {
  std::string name;
  RegKind kind = RegKind::kNone;
  std::string data;  // the raw bytes; a DWORD is 4 bytes, least significant first
};

// The hive's text form. Key paths include the root name ("HKEY_LOCAL_MACHINE\SOFTWARE").
struct RegHiveKey {
  std::string path;
  std::vector<RegValue> values;
};
struct RegHive {
  std::vector<RegHiveKey> keys;
};
// Parses REGEDIT4 text; on failure names the first bad line in *error and returns false.
bool ParseHive(std::string_view text, RegHive* hive, std::string* error);
// Quoted texts escape '\', '"' and every byte outside 0x20..0x7E as \xHH, so the file is ASCII.
std::string FormatHive(const RegHive& hive);

// Key paths: backslash-separated, names matched ignoring the case of A-Z.
// True when `key` is `path` or lies below it.
bool WithinKey(std::string_view key, std::string_view path);
// Components are non-empty and hold no control bytes or brackets.
bool ValidKeyPath(std::string_view path);
RegHiveKey* FindKey(RegHive& hive, std::string_view path);
// True when the key or a key below it is in the hive.
bool KeyExists(const RegHive& hive, std::string_view path);
// Adds the key and each missing parent below the root name.
RegHiveKey& EnsureKey(RegHive& hive, std::string_view path);

}  // namespace v6tunnel::platform
