/*
 * Reviews a list of users and passwords grouped under realm headers and reports the lines that
 * will not do what they seem to. A header sets the realm for the lines below it, and each later
 * line is split into a name and a password. Findings carry line numbers, while the totals count
 * distinct users and realms.
 */
#include <map>

#include "auth/authtext.h"
#include "util/strstuff.h"

namespace v6tunnel::access_lines {

TAccessReview ReviewLines(LineReader& reader) {
  TAccessReview review;
  std::map<std::string, std::size_t> seen;  // realm, NUL, lowercase user: first line
  std::map<std::string, bool> realms;
  ShortString realm;
  std::size_t number = 0;
  auto note = [&](std::string text) { review.findings.push_back({number, std::move(text)}); };
  while (!reader.AtEnd()) {
    ++number;
    const ShortString prepared = PrepareLine(reader.Next());
    if (IsRealmHeader(prepared, &realm)) {
      realms[realm.str()] = true;
      continue;
    }
    // Words are taken from a copy, so that prepared still holds the whole text for the header
    // message below.
    ShortString line = prepared, name, password;
    TakeWord(line, name);
    if (name.empty()) continue;
    TakeWord(line, password);
    const std::string user = "\"" + name.str() + "\"";
    if (name[0] == '[') {
      std::string_view text = prepared.view();
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      note("\"" + std::string(text) +
           "\" is no realm header (it must end in \"]\"): it is read as the user " + user +
           ", and the users after it stay where they were");
      continue;
    }
    const std::string where = realm.empty() ? "" : " in realm [" + realm.str() + "]";
    const auto [first, fresh] = seen.emplace(realm.str() + '\0' + LowerStr(name).str(), number);
    if (!fresh) {
      note("user " + user + where + " again: line " + std::to_string(first->second) +
           " wins, this one is ignored");
      continue;
    }
    ++review.users;
    if (password.empty())
      note("user " + user + where + " has no password: anyone may sign in as " + name.str() +
           " with an empty one");
    else if (password == "*")
      note("user " + user + where + " has the password \"*\": any password signs in as " +
           name.str());
  }
  review.realms = realms.size();
  return review;
}

}  // namespace v6tunnel::access_lines
