/*
 * Turns hive text into a list of keys with their values, and back. ParseHive joins continued
 * lines, then takes each as a comment, the header, a key or a value of the key above it, using
 * small parsers that cut what they have read from the front of a string_view. FormatHive writes
 * the same form, with escapes for bytes in names and texts that would break a line. A key can also
 * exist merely because a deeper one does, which is why FindKey and KeyExists can disagree.
 */
#include "platform/registry_hive.h"

#include "platform/names.h"

namespace v6tunnel::platform {
namespace {

constexpr char kHeader[] = "REGEDIT4";

// ---- the text form's pieces ----

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A quoted text at the front of `s`: "\\", "\"" and "\xHH" escapes; consumes it.
bool ParseQuoted(std::string_view& s, std::string* out) {
  // On success `s` is left just after the closing quote, so the caller can check what follows. On
  // failure `s` is unchanged, but `out` may hold part of the text.
  if (s.empty() || s.front() != '"') return false;
  out->clear();
  std::size_t i = 1;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') {
      s.remove_prefix(i);
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (i >= s.size()) return false;
    char e = s[i++];
    if (e == '\\' || e == '"') {
      out->push_back(e);
    } else if (e == 'x' && i + 1 < s.size() && HexDigit(s[i]) >= 0 && HexDigit(s[i + 1]) >= 0) {
      // "\x4a" gives 4 * 16 + 10 = 74. Exactly two digits are read, so a third one is plain text.
      out->push_back(static_cast<char>(HexDigit(s[i]) * 16 + HexDigit(s[i + 1])));
      i += 2;
    } else {
      return false;
    }
  }
  return false;
}

// Hex digits (1 to `max`) at the front of `s`; consumes them.
bool ParseHexNumber(std::string_view& s, std::size_t max, std::uint32_t* value) {
  std::size_t n = 0;
  *value = 0;
  while (n < s.size() && HexDigit(s[n]) >= 0) *value = *value * 16 + HexDigit(s[n++]);
  s.remove_prefix(n);
  // Too many digits are all consumed and then refused, so callers do not use a value that wrapped
  // past 32 bits.
  return n >= 1 && n <= max;
}

// "hh,hh,..." (possibly empty) making up all of `s`.
bool ParseHexList(std::string_view s, std::string* out) {
  out->clear();
  SkipBlanks(s);
  if (s.empty()) return true;
  while (true) {
    std::uint32_t byte;
    SkipBlanks(s);
    if (!ParseHexNumber(s, 2, &byte)) return false;
    out->push_back(static_cast<char>(byte));
    SkipBlanks(s);
    if (s.empty()) return true;
    if (s.front() != ',') return false;
    s.remove_prefix(1);
  }
}

// The data after '=': "text", dword:XXXXXXXX, hex:..., hex(N):...
bool ParseData(std::string_view s, RegValue* v) {
  SkipBlanks(s);
  if (!s.empty() && s.front() == '"') {
    if (!ParseQuoted(s, &v->data)) return false;
    v->kind = RegKind::kSz;
    return TrimRight(s).empty();
  }
  if (s.substr(0, 6) == "dword:") {
    s.remove_prefix(6);
    std::uint32_t d;
    if (!ParseHexNumber(s, 8, &d) || !TrimRight(s).empty()) return false;
    v->kind = RegKind::kDword;
    v->data.clear();
    // Lowest byte first: dword:00000102 is stored as 02 01 00 00, and AppendData goes from index 3
    // down to print it again.
    for (int i = 0; i < 4; ++i) v->data.push_back(static_cast<char>((d >> (8 * i)) & 0xFF));
    return true;
  }
  if (s.substr(0, 3) != "hex") return false;
  s.remove_prefix(3);
  std::uint32_t kind = static_cast<std::uint32_t>(RegKind::kBinary);
  if (!s.empty() && s.front() == '(') {
    s.remove_prefix(1);
    if (!ParseHexNumber(s, 8, &kind) || s.empty() || s.front() != ')') return false;
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() != ':') return false;
  v->kind = static_cast<RegKind>(kind);
  return ParseHexList(TrimRight(s.substr(1)), &v->data);
}

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b >= 0x7F) {
      // A newline becomes \x0A, which keeps the value on one line; written raw, it would end the
      // line for ParseHive.
      out.append("\\x").push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void AppendData(std::string& out, const RegValue& v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (v.kind == RegKind::kSz) return AppendQuoted(out, v.data);
  // A dword whose data is not 4 bytes long cannot be shown as 8 digits; it falls through to the
  // hex(N) form, which keeps both kind and bytes.
  if (v.kind == RegKind::kDword && v.data.size() == 4) {
    out.append("dword:");
    for (int i = 3; i >= 0; --i) {
      unsigned char b = static_cast<unsigned char>(v.data[i]);
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xF]);
    }
    return;
  }
  if (v.kind == RegKind::kBinary) {
    out.append("hex:");
  } else {
    char mark[24];
    std::snprintf(mark, sizeof mark, "hex(%x):", static_cast<unsigned>(v.kind));
    out.append(mark);
  }
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(v.data[i]);
    if (i) out.push_back(',');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
}

}  // namespace

// ---- key paths ----

// True when `key` is `path` or lies below it.
bool WithinKey(std::string_view key, std::string_view path) {
  if (key.size() < path.size() || !SameName(key.substr(0, path.size()), path)) return false;
  // The match must end at a separator: "HKEY_USERS\AB" starts with "HKEY_USERS\A" but does not lie
  // below it.
  return key.size() == path.size() || key[path.size()] == '\\';
}

// Key path components are non-empty and hold no control bytes or brackets.
bool ValidKeyPath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // The end counts as a separator, so the last component is tested too: "A\" is refused just
    // like "A\\B".
    if (i == path.size() || path[i] == '\\') {
      if (i == start) return false;
      start = i + 1;
    } else {
      unsigned char c = static_cast<unsigned char>(path[i]);
      if (c < 0x20 || c == 0x7F || c == '[' || c == ']') return false;
    }
  }
  return true;
}
RegHiveKey* FindKey(RegHive& hive, std::string_view path) {
  for (RegHiveKey& k : hive.keys)
    if (SameName(k.path, path)) return &k;
  return nullptr;
}

bool KeyExists(const RegHive& hive, std::string_view path) {
  for (const RegHiveKey& k : hive.keys)
    if (WithinKey(k.path, path)) return true;
  return false;
}

// Adds the key and each missing parent below the root name.
RegHiveKey& EnsureKey(RegHive& hive, std::string_view path) {
  // For "HKEY_CURRENT_USER\A\B\C" the search starts after the first backslash, so the root gets no
  // record; "HKEY_CURRENT_USER\A" and "HKEY_CURRENT_USER\A\B" are added when no key lies at or
  // below them.
  if (std::size_t first = path.find('\\'); first != std::string_view::npos) {
    for (std::size_t end = path.find('\\', first + 1); end != std::string_view::npos;
         end = path.find('\\', end + 1)) {
      std::string_view parent = path.substr(0, end);
      if (!KeyExists(hive, parent)) hive.keys.push_back(RegHiveKey{std::string(parent), {}});
    }
  }
  // KeyExists would not do here: a key that exists through deeper ones still needs its own record
  // to hold values. The returned reference lasts until another key is added.
  if (RegHiveKey* k = FindKey(hive, path)) return *k;
  hive.keys.push_back(RegHiveKey{std::string(path), {}});
  return hive.keys.back();
}

// ---- the text form ----

bool ParseHive(std::string_view text, RegHive* hive, std::string* error) {
  hive->keys.clear();
  bool header = false;
  RegHiveKey* current = nullptr;
  std::size_t number = 0;
  auto fail = [&](std::size_t line, const char* why) {
    *error = "line " + std::to_string(line) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    // One logical line: a trailing backslash continues a value's hex list on the next line.
    std::size_t first = ++number;
    std::string line;
    bool value_line = false;
    while (true) {
      std::size_t nl = text.find('\n');
      std::string_view raw = TrimRight(text.substr(0, nl));
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (line.empty()) {
        std::string_view lead = raw;
        SkipBlanks(lead);
        value_line = !lead.empty() && (lead.front() == '"' || lead.front() == '@');
      } else {
        SkipBlanks(raw);
      }
      // Joining is for value lines, so a comment or key line that ends in a backslash does not
      // swallow the next line. At the end of the text the backslash stays, and the value then
      // fails to parse.
      if (!value_line || raw.empty() || raw.back() != '\\' || text.empty()) {
        line.append(raw);
        break;
      }
      line.append(raw.substr(0, raw.size() - 1));
      ++number;
    }
    std::string_view s = line;
    SkipBlanks(s);
    if (s.empty() || s.front() == ';') continue;
    if (!header) {
      if (s != kHeader) return fail(first, "not a REGEDIT4 file");
      header = true;
      continue;
    }
    if (s.front() == '[') {
      if (s.back() != ']') return fail(first, "unterminated key name");
      std::string_view path = s.substr(1, s.size() - 2);
      if (!ValidKeyPath(path) || !SameName(path.substr(0, 5), "HKEY_"))
        return fail(first, "bad key name");
      // A key named twice goes on with its first record, so the values of both blocks are merged.
      current = FindKey(*hive, path);
      if (!current) {
        hive->keys.push_back(RegHiveKey{std::string(path), {}});
        // Taken again after each push_back, which may move the keys and leave an older pointer
        // dangling.
        current = &hive->keys.back();
      }
      continue;
    }
    if (!current) return fail(first, "value outside a key");
    RegValue v;
    if (s.front() == '@') {
      s.remove_prefix(1);
    } else if (!ParseQuoted(s, &v.name)) {
      return fail(first, "bad value name");
    }
    SkipBlanks(s);
    if (s.empty() || s.front() != '=') return fail(first, "missing '='");
    if (!ParseData(s.substr(1), &v)) return fail(first, "bad value data");
    bool replaced = false;
    // For a name given twice the later data wins, in the place and spelling of the first.
    for (RegValue& old : current->values) {
      if (SameName(old.name, v.name)) {
        old.kind = v.kind;
        old.data = std::move(v.data);
        replaced = true;
        break;
      }
    }
    if (!replaced) current->values.push_back(std::move(v));
  }
  if (!header) return fail(number ? number : 1, "not a REGEDIT4 file");
  return true;
}

// Comments and blank lines are not part of RegHive, so a file edited by hand can come out
// different with its values unchanged, and UpdateHive then rewrites it.
std::string FormatHive(const RegHive& hive) {
  std::string out = std::string(kHeader) + "\n";
  for (const RegHiveKey& k : hive.keys) {
    out.append("\n[").append(k.path).append("]\n");
    for (const RegValue& v : k.values) {
      if (v.name.empty())
        out.push_back('@');
      else
        AppendQuoted(out, v.name);
      out.push_back('=');
      AppendData(out, v);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace v6tunnel::platform
