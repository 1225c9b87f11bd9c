// What router mode changed on this machine, kept in a small private file while it serves, so
// that a run after one that was killed (kill -9, a crash) puts it back before it starts: the
// settings with the values found, the LAN address and the unreachable route.
#pragma once

#include <string>
#include <vector>

#include "platform/netlink.h"
#include "util/addrtext.h"

namespace v6tunnel {

struct TLanChanges {
  struct Setting {
    std::string name, key;
    int value;  // as found
  };
  std::vector<Setting> settings;  // in the order they were changed
  std::string lan;                // the interface that holds the address
  IPv6Address address{};
  bool haveAddress = false;
  bool haveRest = false;
  platform::Route6 rest{};
};

// One line per change; FormatLanChanges and ParseLanChanges read each other's text. Malformed
// lines are skipped.
std::string FormatLanChanges(const TLanChanges& changes);
TLanChanges ParseLanChanges(const std::string& text);

// Writes the file atomically (mode 0600); false when it cannot.
bool WriteLanJournal(const std::string& path, const TLanChanges& changes);
// Puts back what a file left by an earlier run names, then removes it; false when there was
// none.
bool UndoLanJournal(const std::string& path);
// Puts the changes back, the settings last changed first.
void UndoLanChanges(const TLanChanges& changes);

}  // namespace v6tunnel
