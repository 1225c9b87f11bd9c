/*
 * Turns the record of router mode's changes into text and back, keeps that text in a file, and
 * undoes what a record names. TLanRouter writes the file again as its changes grow, and undoes the
 * record itself when it stops. A later run finds a file only if no such undo came first; it then
 * reads, parses and undoes it by the same path. The order of the settings must survive the round
 * trip, because the undo depends on it.
 */
#include "headless/lan_journal.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "client/routed_prefix.h"
#include "headless/state_file.h"
#include "platform/datafile.h"
#include "platform/files.h"
#include "platform/router_socket.h"

namespace v6tunnel {

// Fields are separated by single blanks, for example "conf eth1 forwarding 0", where 0 is the
// value to put back.
std::string FormatLanChanges(const TLanChanges& c) {
  std::string out;
  for (const auto& s : c.settings)
    out += "conf " + s.name + " " + s.key + " " + std::to_string(s.value) + "\n";
  if (c.haveAddress) out += "address " + c.lan + " " + IPv6ToText(c.address.bytes).str() + "\n";
  if (c.haveRest)
    out += "unreachable " + IPv6ToText(c.rest.destination).str() + " " +
           std::to_string(c.rest.prefixLength) + "\n";
  return out;
}

TLanChanges ParseLanChanges(const std::string& text) {
  TLanChanges c;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, a, b;
    words >> kind >> a >> b;
    IPv6Address addr;
    if (kind == "conf") {
      int value;
      // A line whose value is missing or not a number adds nothing, so the undo never writes a
      // made-up value.
      if (words >> value) c.settings.push_back({a, b, value});
    } else if (kind == "address" && ParseIPv6Text(b, addr)) {
      c.lan = a;
      c.address = addr;
      c.haveAddress = true;
    } else if (kind == "unreachable" && ParseIPv6Text(a, addr)) {
      int length = std::atoi(b.c_str());
      // atoi gives 0 for a missing or non-numeric length, so this range check drops those lines
      // too.
      if (length < 1 || length > 128) continue;
      c.rest = platform::Route6{};
      std::memcpy(c.rest.destination, addr.bytes, 16);
      c.rest.prefixLength = length;
      c.rest.unreachable = true;
      c.haveRest = true;
    }
  }
  return c;
}

bool WriteLanJournal(const std::string& path, const TLanChanges& changes) {
  return WriteFileAtomically(path, FormatLanChanges(changes));
}

// The calls' results are not looked at, so one step that fails does not keep the later ones from
// running. The interface's index is looked up by name, since an index from an earlier run may no
// longer fit.
void UndoLanChanges(const TLanChanges& c) {
  if (c.haveRest) platform::Route6Del(c.rest);
  if (c.haveAddress)
    if (int lan = platform::LinkIndexOf(c.lan); lan > 0)
      platform::Addr6Del(lan, c.address.bytes, 64, nullptr);
  // Gone with its interface: nothing to put back.
  for (auto it = c.settings.rbegin(); it != c.settings.rend(); ++it)
    platform::Ip6ConfWrite(it->name, it->key, it->value);
}

bool UndoLanJournal(const std::string& path) {
  platform::DataFile f;
  if (!f.OpenRead(path)) return false;
  std::string text;
  char buf[4096];
  for (std::ptrdiff_t n; (n = f.Read(buf, sizeof buf)) > 0 && text.size() < 65536;)
    text.append(buf, static_cast<std::size_t>(n));
  f.Close();
  UndoLanChanges(ParseLanChanges(text));
  // Deleted only after the undo: a run killed in between leaves the file for the next one.
  platform::DeleteFile(path);
  return true;
}

}  // namespace v6tunnel
