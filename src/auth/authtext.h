// The text user database: access.inf in the program's directory, read anew by every
// operation; every change rewrites the file through access.xxx and keeps access.bak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_obj.h"
#include "util/short_string.h"

namespace v6tunnel {

// What an operator should know of access.inf, read as sign-ins read it: users (each name once
// per realm), realms (each name once) and, by line, what lets anyone in or is not what it
// looks like.
struct TAccessReview {
  std::size_t users = 0, realms = 0;
  struct Finding {
    std::size_t line;  // 1 for the first
    std::string text;
  };
  std::vector<Finding> findings;
};

class TAuthText : public TAuthentication {
 public:
  bool Authenticate(const ShortString& user, const ShortString& realm, const ShortString& extraInfo,
                    const ShortString& password, bool& decided, ShortString& homeDir,
                    std::size_t homeDirCapacity, TAccessList& access, bool& isSupervisor) override;
  bool CheckChallenge(const ShortString& user, const ShortString& realm,
                      const ShortString& extraInfo, const ShortString& challenge,
                      const ShortString& response, std::uint8_t ident, bool& decided) override;
  bool HasPassword(const ShortString& user, const ShortString& realm, const ShortString& extraInfo,
                   bool& decided) override;
  bool UserExists(const ShortString& user, const ShortString& realm, const ShortString& extraInfo,
                  bool& decided) override;
  bool ListUsers(const ShortString& realm, TStringList& names) override;
  bool GetUser(const ShortString& user, const ShortString& realm, TStringList& fields) override;
  bool PutUser(const ShortString& user, const ShortString& realm,
               const TStringList& fields) override;
  bool DeleteUser(const ShortString& user, const ShortString& realm) override;
  bool ListRealms(TStringList& names) override;
  bool AddRealm(const ShortString& realm) override;
  bool DeleteRealm(const ShortString& realm) override;
  bool RealmExists(const ShortString& realm, bool& decided) override;

  // Counts the users (of every realm) and the realms of access.inf; false when it cannot be
  // opened or read.
  static bool CountEntries(std::size_t& users, std::size_t& realms);
  // The review of access.inf; false when it cannot be opened or read.
  static bool Review(TAccessReview& review);

  // The prepared line of the user in the realm (an empty user finds the realm's header);
  // empty when there is none.
  static ShortString FindUserLine(const ShortString& user, const ShortString& realm);
  // Copies access.inf into access.xxx with the user's lines replaced by `newLine` (or
  // dropped when deleting), then swaps it in, keeping the old file as access.bak. True only
  // when the new file became access.inf; a complete database stays in place either way.
  // Rewrites hold the lock file access.lck beside access.inf from start to swap.
  static bool RewriteAccessFile(const ShortString& user, const ShortString& realm,
                                const ShortString& newLine, bool deleting);
};

// Creates the start-up object AuthText once; later calls do nothing.
void InitAuthText();
// The start-up object; null before InitAuthText.
TAuthText* AuthText() noexcept;

// Lines of access.inf, without files.
namespace access_lines {

// TABs become blanks; the first "#" and what follows go. The result is cut at 255 bytes.
ShortString PrepareLine(std::string_view line);
// A prepared line from "[" to "]"; `name` gets the text between them.
bool IsRealmHeader(const ShortString& prepared, ShortString* name = nullptr);
// True when the first word of the line, prepared, equals `lowerUser` (non-empty, lowercase)
// ignoring the case of A-Z.
bool FirstWordIs(std::string_view line, const ShortString& lowerUser);

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes read into `buffer`; 0 at the end; -1 on a read error.
  virtual std::ptrdiff_t Read(char* buffer, std::size_t size) = 0;
};

// What ends a line: a CR only (Windows; a lone LF stays in the line), or also a lone LF
// (Linux, where editors save lines ended by LF). A CR LF pair is one line end in both.
enum class LineEnds { kCarriageReturn, kCarriageReturnOrLineFeed };
inline constexpr LineEnds kNativeLineEnds = LineEnds::kCarriageReturnOrLineFeed;

// Reads lines: a CR ends a line and an LF right after it is skipped; a lone LF ends a line
// under the Linux rule and stays in it under the Windows rule; a Ctrl-Z (byte 26) ends the
// data; a read error ends it too and is remembered.
class LineReader;
// Reviews the lines of a database to their end.
TAccessReview ReviewLines(LineReader& reader);

class LineReader {
 public:
  explicit LineReader(ByteSource& source, LineEnds ends = kNativeLineEnds);
  ~LineReader();
  bool AtEnd();
  // The next line cut at 255 bytes, valid until the next call; `whole` receives all of it.
  std::string_view Next(std::string* whole = nullptr);
  bool Failed() const { return failed_; }
  // The bytes from a Ctrl-Z that ended the data up to the true end (empty without one).
  bool ReadTail(std::string& tail);

 private:
  bool Fill();
  void SkipLineFeed();

  ByteSource& source_;
  LineEnds ends_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0, end_ = 0, dataEnd_ = 0;
  bool sourceDone_ = false, ctrlZ_ = false, failed_ = false, skipLf_ = false;
  ShortString carry_;
};

}  // namespace access_lines

namespace authtext_testing {
// The file steps of the database; a hook may make any of them fail.
enum class FileStep { kCreate, kOpen, kRead, kWrite, kSync, kClose, kErase, kLink, kRename, kLock };
// Called before each step; returning true makes that step fail. An empty hook removes it.
void SetFaultHook(std::function<bool(FileStep)> hook);
}  // namespace authtext_testing

}  // namespace v6tunnel
