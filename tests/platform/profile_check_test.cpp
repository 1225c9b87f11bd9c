// The second look at INI texts: what the reader ignores in the sections a program reads.
#include "platform/profile_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/temp_dir.h"

namespace v6tunnel::platform {
namespace {

// The names here are lower case, yet the "sound" case below writes [Tunnel-Server] and LISTEN and
// expects no findings, so names are matched without regard to case.
constexpr const char* kServerKeys[] = {"listen", "keepalive", "pool", "udp"};
constexpr const char* kLogKeys[] = {"host"};
const ProfileSectionKeys kKnown[] = {{"tunnel-server", kServerKeys}, {"syslog", kLogKeys}};

// Joins the findings as "line: text" lines, so one string comparison checks their number, order,
// line numbers and wording together. An empty string means that nothing was found.
std::string Findings(std::string_view text) {
  std::string out;
  for (const auto& f : CheckProfileText(text, kKnown))
    out += std::to_string(f.line) + ": " + f.text + "\n";
  return out;
}

TEST(ProfileCheck, NamesWhatTheReaderIgnores) {
  struct Case {
    const char* what;
    const char* text;
    const char* findings;
  } cases[] = {
      {"sound", "; note\r\n[Tunnel-Server]\r\n  LISTEN = 1.2.3.4:5\r\nudp=\r\n[other]\r\nx y\r\n",
       ""},
      {"misspelt section", "[tunnel-sever]\nlisten=1\n",
       "1: section [tunnel-sever] is not read: did you mean [tunnel-server]?\n"},
      {"misspelt key", "[tunnel-server]\r\nlistne = 127.0.0.1:20300\r\n",
       "2: unknown key \"listne\" in [tunnel-server]: did you mean \"listen\"?\n"},
      {"far key", "[syslog]\nport=515\n", "2: unknown key \"port\" in [syslog]: it is ignored\n"},
      {"no equals sign", "[tunnel-server]\nlisten 127.0.0.1:20300\n",
       "2: \"listen 127.0.0.1:20300\" in [tunnel-server] is not \"key = value\": it is ignored\n"},
      {"no key", "[syslog]\n = 1\n",
       "2: \"= 1\" in [syslog] is not \"key = value\": it is ignored\n"},
      {"a comment of another kind", "[syslog]\n# host=1\n",
       "2: \"# host=1\" in [syslog] is not \"key = value\": a comment starts with \";\"\n"},
      {"header without ]", "[tunnel-server\nkeepalve=5\n",
       "1: section header \"[tunnel-server\" lacks its \"]\"\n"
       "2: unknown key \"keepalve\" in [tunnel-server]: did you mean \"keepalive\"?\n"},
      {"short name, one edit only", "[sislog]\n[syslg]\n",
       "1: section [sislog] is not read: did you mean [syslog]?\n"
       "2: section [syslg] is not read: did you mean [syslog]?\n"},
      {"others' sections are theirs", "[radius]\nservers 1\n[tunnel]\nkey\n", ""},
      {"byte-order mark", "\xEF\xBB\xBF[syslog]\nhots=1\n",
       "2: unknown key \"hots\" in [syslog]: did you mean \"host\"?\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Findings(c.text), c.findings) << c.what;
}

// A word that equals a name, in whatever letter case, gives an empty answer, because there is
// nothing to suggest. "pol" lacks one letter of "pool" and is matched, while "pl" lacks two and is
// not.
TEST(ProfileCheck, NearestNameIsCloseOrNothing) {
  const std::string_view names[] = {"listen", "pool", "keepalive", "max-sessions"};
  struct Case {
    const char* word;
    const char* nearest;
  } cases[] = {
      {"listne", "listen"},
      {"LISTN", "listen"},
      {"keepalve", "keepalive"},
      {"pol", "pool"},
      {"pl", ""},
      {"listen", ""},
      {"Pool", ""},
      {"max-session", "max-sessions"},
      {"maxsessions", "max-sessions"},
      {"auth", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NearestName(c.word, names), c.nearest) << c.word;
}

TEST(ProfileCheck, ReadProfileTextSaysWhyItCannot) {
  testing::TempDir dir;
  std::string text;
  EXPECT_EQ(ReadProfileText(dir / "none.ini", text), ENOENT);
  // Linux lets a directory be opened for reading and fails only at the read, so this expects the
  // error of that later step to be reported too.
  EXPECT_EQ(ReadProfileText(dir.path(), text), EISDIR);
  const std::string path = dir.Write("a.ini", "[x]\nk=v\n");
  EXPECT_EQ(ReadProfileText(path, text), 0);
  EXPECT_EQ(text, "[x]\nk=v\n");
  // Root reads a file whatever its mode bits say, so the EACCES check would fail for it.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    EXPECT_EQ(ReadProfileText(path, text), EACCES);
  }
}

}  // namespace
}  // namespace v6tunnel::platform
