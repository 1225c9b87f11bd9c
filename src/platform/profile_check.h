// A second look at an INI text, beside the reader and with its rules: in the sections a
// program reads, lines that are not "key = value" and keys it does not know; anywhere, section
// names one or two letters away from those sections. The reader ignores all of these.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace v6tunnel::platform {

struct ProfileSectionKeys {
  std::string_view section;
  std::span<const char* const> keys;
};

struct ProfileFinding {
  int line = 0;  // 1 for the first line
  std::string text;
};

std::vector<ProfileFinding> CheckProfileText(std::string_view text,
                                             std::span<const ProfileSectionKeys> known);

// The name among `names` one or two edits away from `word` (one for short names), ignoring
// the case of A-Z; empty when none is that close or `word` is one of them.
std::string NearestName(std::string_view word, std::span<const std::string_view> names);

// The whole file (at most 1 MiB); 0, or the errno of the failure (ENOENT: there is none).
int ReadProfileText(const std::string& path, std::string& text);

}  // namespace v6tunnel::platform
