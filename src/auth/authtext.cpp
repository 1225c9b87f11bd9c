#include "auth/authtext.h"

#include <mutex>
#include <utility>

#include "auth/authtext_files.h"
#include "config/windosex.h"
#include "crypto/md5.h"
#include "platform/datafile.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

using access_lines::FirstWordIs;
using access_lines::IsRealmHeader;
using access_lines::LineReader;
using access_lines::PrepareLine;
using authtext_files::DatabaseFile;
using authtext_files::FileSource;
using authtext_files::Injected;
using authtext_files::LineWriter;
using authtext_files::OpenDatabase;
using authtext_files::SwapIn;
using authtext_testing::FileStep;

const ShortString kUndefinedHome = "<undefined>";

// The first words of a user line: name and stored password, and what follows them.
struct UserFields {
  ShortString name, password, rest;
};
UserFields SplitUserLine(ShortString line) {
  UserFields f;
  TakeWord(line, f.name);
  TakeWord(line, f.password);
  f.rest = line;
  return f;
}

bool HasControlByte(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}
// A value that reads back as the one word it is.
bool StorableWord(std::string_view s) {
  return !s.empty() && !HasControlByte(s) && s.find_first_of(" #;") == std::string_view::npos;
}
// A realm name that a header line can carry and a lookup can read back.
bool StorableRealm(std::string_view realm) {
  return realm.size() + 2 <= ShortString::kMax && !HasControlByte(realm) &&
         realm.find('#') == std::string_view::npos;
}

// The line without its comment and with TABs as blanks, at any length.
std::string PrepareWhole(std::string_view line) {
  std::string out(line.substr(0, line.find('#')));
  for (char& c : out)
    if (c == '\t') c = ' ';
  return out;
}

}  // namespace

ShortString TAuthText::FindUserLine(const ShortString& user, const ShortString& realm) {
  platform::DataFile file;
  if (!OpenDatabase(file)) return ShortString();
  FileSource source(file);
  LineReader reader(source);
  const ShortString lowerUser = LowerStr(user);
  ShortString name;
  bool inRealm = realm.empty();
  while (!reader.AtEnd()) {
    const std::string_view line = reader.Next();
    if (!line.empty() && line[0] == '[') {
      const ShortString prepared = PrepareLine(line);
      if (IsRealmHeader(prepared, &name)) {
        inRealm = name == realm;
        if (inRealm && user.empty()) return prepared;
        continue;
      }
    }
    // An empty user name finds headers only, never a line of blanks.
    if (inRealm && !lowerUser.empty() && FirstWordIs(line, lowerUser)) return PrepareLine(line);
  }
  return ShortString();
}

bool TAuthText::Authenticate(const ShortString& user, const ShortString& realm, const ShortString&,
                             const ShortString& password, bool& decided, ShortString& homeDir,
                             std::size_t homeDirCapacity, TAccessList& access, bool& isSupervisor) {
  homeDir.Assign(kUndefinedHome.view(), homeDirCapacity);
  isSupervisor = false;
  access.ClearAndFree();
  decided = true;
  const ShortString line = FindUserLine(user, realm);
  if (line.empty()) return false;
  UserFields f = SplitUserLine(line);
  if (LowerStr(f.name) != LowerStr(user)) return false;
  if (f.password != "*" && LowerStr(f.password) != LowerStr(password)) return false;
  ShortString dirs = SplitAt(f.rest, ';');
  for (ShortString word; TakeWord(dirs, word), !word.empty();) access.Add(word);
  if (access.Count() == 0) return true;
  homeDir.Assign(access[0].Directory().view(), homeDirCapacity);
  isSupervisor = LowerStr(user) == "supervisor";
  return access.ChangeDirectory(homeDir, homeDirCapacity, ".");
}

bool TAuthText::CheckChallenge(const ShortString& user, const ShortString& realm,
                               const ShortString&, const ShortString& challenge,
                               const ShortString& response, std::uint8_t ident, bool& decided) {
  decided = true;
  const ShortString line = FindUserLine(user, realm);
  if (line.empty()) return false;
  const UserFields f = SplitUserLine(line);
  if (LowerStr(f.name) != LowerStr(user)) return false;
  ShortString text;
  text.Append(static_cast<char>(ident));
  text.Append(LowerStr(f.password).view());
  text.Append(challenge.view());
  return MD5Text(text) == response;
}

bool TAuthText::HasPassword(const ShortString& user, const ShortString& realm, const ShortString&,
                            bool& decided) {
  decided = true;
  const ShortString line = FindUserLine(user, realm);
  if (line.empty()) return true;
  const UserFields f = SplitUserLine(line);
  return !(LowerStr(f.name) == LowerStr(user) && f.password == "*");
}

bool TAuthText::UserExists(const ShortString& user, const ShortString& realm, const ShortString&,
                           bool& decided) {
  decided = true;
  return !FindUserLine(user, realm).empty();
}

bool TAuthText::RealmExists(const ShortString& realm, bool& decided) {
  return UserExists(ShortString(), realm, ShortString(), decided);
}

namespace {
// Clears `names`, then calls visit(prepared line, header name or null) for every line;
// false on a failed read, and on a failed open with `names` untouched.
template <class Visit>
bool ScanDatabase(TStringList& names, Visit visit) {
  platform::DataFile file;
  if (!OpenDatabase(file)) return false;
  names.Clear();
  FileSource source(file);
  LineReader reader(source);
  ShortString name;
  while (!reader.AtEnd()) {
    const ShortString prepared = PrepareLine(reader.Next());
    visit(prepared, IsRealmHeader(prepared, &name) ? &name : nullptr);
  }
  return !reader.Failed();
}
}  // namespace

bool TAuthText::CountEntries(std::size_t& users, std::size_t& realms) {
  TAccessReview review;
  if (!Review(review)) return false;
  users = review.users;
  realms = review.realms;
  return true;
}

bool TAuthText::Review(TAccessReview& review) {
  platform::DataFile file;
  if (!OpenDatabase(file)) return false;
  FileSource source(file);
  LineReader reader(source);
  review = access_lines::ReviewLines(reader);
  return !reader.Failed();
}

bool TAuthText::ListUsers(const ShortString& realm, TStringList& names) {
  bool inRealm = realm.empty();
  return ScanDatabase(names, [&](const ShortString& line, const ShortString* header) {
    if (header) {
      inRealm = *header == realm;
    } else if (inRealm) {
      const ShortString word = FirstWord(line);
      if (!word.empty()) names.Add(word.view());
    }
  });
}

bool TAuthText::ListRealms(TStringList& names) {
  return ScanDatabase(names, [&](const ShortString&, const ShortString* header) {
    if (header) names.Add(header->view());
  });
}

bool TAuthText::GetUser(const ShortString& user, const ShortString& realm, TStringList& fields) {
  const ShortString line = FindUserLine(user, realm);
  if (line.empty()) return false;
  UserFields f = SplitUserLine(line);
  const ShortString dirs = SplitAt(f.rest, ';');
  std::string_view full = f.rest.view();
  while (!full.empty() && static_cast<unsigned char>(full.front()) <= ' ') full.remove_prefix(1);
  while (!full.empty() && static_cast<unsigned char>(full.back()) <= ' ') full.remove_suffix(1);
  fields.Clear();
  fields.Add("username=" + f.name.str());
  fields.Add("password=" + f.password.str());
  fields.Add("directories=" + dirs.str());
  fields.Add("fullname=" + std::string(full));
  return true;
}

bool TAuthText::PutUser(const ShortString& user, const ShortString& realm,
                        const TStringList& fields) {
  const std::string name = fields.Values("username");
  const std::string password = fields.Values("password");
  const std::string dirs = fields.Values("directories");
  const std::string fullName = fields.Values("fullname");
  // Every value must read back as written: one word each for name and password (an empty
  // password would let the first directory read as the password), no comment, no ";" before
  // the full name, no control byte that could end or split the line, and no cut.
  if (user.empty() || !StorableWord(name) || name[0] == '[' || !StorableWord(password) ||
      HasControlByte(dirs) || dirs.find_first_of("#;") != std::string::npos ||
      HasControlByte(fullName) || fullName.find('#') != std::string::npos)
    return false;
  std::string line = name + " " + password + " " + dirs;
  if (!fullName.empty()) line += "; " + fullName;
  if (line.size() > ShortString::kMax) return false;
  return RewriteAccessFile(user, realm, ShortString(line), false);
}

bool TAuthText::DeleteUser(const ShortString& user, const ShortString& realm) {
  if (user.empty()) return false;  // would delete the whole realm
  return RewriteAccessFile(user, realm, ShortString(), true);
}

bool TAuthText::AddRealm(const ShortString& realm) {
  return RewriteAccessFile(ShortString(), realm, ShortString(), false);
}

bool TAuthText::DeleteRealm(const ShortString& realm) {
  return RewriteAccessFile(ShortString(), realm, ShortString(), true);
}

bool TAuthText::RewriteAccessFile(const ShortString& user, const ShortString& realm,
                                  const ShortString& newLine, bool deleting) {
  ShortString inf, xxx, lck;
  if (!DatabaseFile("access.inf", inf) || !DatabaseFile("access.xxx", xxx) ||
      !DatabaseFile("access.lck", lck))
    return false;
  // One rewrite at a time, across processes and threads, from reading the current database
  // to the swap: each change is made to the database the one before it left.
  platform::FileLock lock;
  if (Injected(FileStep::kLock) || !lock.Acquire(lck.view())) return false;
  // Under the lock a scratch file left behind is nobody's; a new one is ours alone.
  if (!Injected(FileStep::kErase)) EraseFile(xxx);
  platform::DataFile out;
  if (Injected(FileStep::kCreate) || !out.CreateNew(xxx.view())) return false;
  LineWriter writer(out);

  const bool dropRealm = deleting && user.empty();
  const ShortString lowerUser = LowerStr(user);
  bool realmSeen = realm.empty(), userSeen = false, ok = true;
  ShortString current, name;
  std::string whole, tail;
  const bool hadDatabase = FileExists(inf);
  if (hadDatabase) {
    platform::DataFile in;
    if (Injected(FileStep::kOpen) || !in.OpenRead(inf.view())) {
      writer.Finish();
      return false;
    }
    FileSource source(in);
    LineReader reader(source);
    while (ok && !reader.AtEnd()) {
      const ShortString prepared = PrepareLine(reader.Next(&whole));
      if (reader.Failed()) {
        ok = false;
        break;
      }
      // Lines are copied whole; a comment goes, with TABs then made blanks.
      const std::string back = whole.find('#') == std::string::npos ? whole : PrepareWhole(whole);
      if (IsRealmHeader(prepared, &name)) {
        if (current == realm && !userSeen && !deleting) writer.Line(newLine.view());
        current = name;
        if (current == realm) realmSeen = true;
        if (!(current == realm && dropRealm)) writer.Line(back);
      } else if (current == realm) {
        if (LowerStr(FirstWord(prepared)) == lowerUser) {
          userSeen = true;
          if (!deleting) writer.Line(newLine.view());
        } else if (!dropRealm) {
          writer.Line(back);
        }
      } else {
        writer.Line(back);
      }
      ok = writer.ok();
    }
    // Bytes after a Ctrl-Z are no part of the database but are kept, after it.
    if (ok && !reader.ReadTail(tail)) ok = false;
  }
  // A deletion never adds the header of a realm that is not there. A realm whose name a
  // header could not carry is refused only here: an existing header is copied as it is.
  if (ok && !deleting && !realmSeen && !userSeen) {
    if (!StorableRealm(realm.view())) {
      writer.Finish();
      EraseFile(xxx);
      return false;
    }
    writer.Line("");
    writer.Line("[" + realm.str() + "]");
    current = realm;
  }
  if (ok && current == realm && !userSeen && !deleting) writer.Line(newLine.view());
  if (ok) writer.Raw(tail);
  ok = writer.Finish() && ok;
  return ok && SwapIn(hadDatabase);
}

namespace {
std::once_flag authTextOnce;
TAuthText* authText = nullptr;
}  // namespace

void InitAuthText() {
  std::call_once(authTextOnce, [] { authText = new TAuthText(); });
}

TAuthText* AuthText() noexcept { return authText; }

}  // namespace v6tunnel
