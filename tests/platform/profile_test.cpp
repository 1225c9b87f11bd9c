/*
 * Checks the INI lookup rules twice: on text in memory through ProfileLookup, and on real files
 * through ReadProfileString, which adds a default and a size limit. Tables of cases fix the rules,
 * the cuts and the handling of files that cannot be read. The random test then uses ProfileLookup
 * as the reference for the file reader, so a fault in the lookup table should be settled before a
 * random mismatch is studied.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "platform/temp_dir.h"

namespace v6tunnel::platform {
namespace {

using testing::TempDir;

// The text is a std::string because some cases hold zero bytes, which a C string would end at. In
// the expected result, nullopt means that no such key exists, while an empty string means that the
// key is there with nothing after the equals sign.
struct LookupCase {
  const char* what;
  std::string text;
  const char* section;
  const char* key;
  std::optional<std::string> want;
};

TEST(ProfileLookup, Rules) {
  using std::nullopt;
  // The search takes the first match in file order but goes on into later sections of the same
  // name when the key is missing from the first. The zero-byte case passes its length by hand: 4
  // bytes for "[s]" and its line end plus 6 for the key line make 10. In the last case the bytes
  // C4 and E4 are not treated as one letter in two cases.
  const LookupCase cases[] = {
      {"plain", "[syslog]\nhost=1.2.3.4\n", "syslog", "host", "1.2.3.4"},
      {"section and key ignore case", "[SysLog]\nHOST=x\n", "syslog", "Host", "x"},
      {"blanks trimmed", "  [ syslog ]  \n   host   =   1.2.3.4   \n", "syslog", "host", "1.2.3.4"},
      {"tabs and CR LF", "[syslog]\r\n\thost\t=\t5\r\n", "syslog", "host", "5"},
      {"inner blanks kept", "[s]\nk = a  b\n", "s", "k", "a  b"},
      {"double quotes removed", "[s]\nk=\" a b \"\n", "s", "k", " a b "},
      {"single quotes removed", "[s]\nk='x'\n", "s", "k", "x"},
      {"only one pair removed", "[s]\nk=\"\"x\"\"\n", "s", "k", "\"x\""},
      {"unmatched quotes kept", "[s]\nk=\"x'\n", "s", "k", "\"x'"},
      {"lone quote kept", "[s]\nk=\"\n", "s", "k", "\""},
      {"quotes around blanks", "[s]\nk=\"  \"\n", "s", "k", "  "},
      {"comment line skipped", "[s]\n;k=1\n  ; k=2\nk=3\n", "s", "k", "3"},
      {"only a comment", "[s]\n;k=1\n", "s", "k", nullopt},
      {"semicolon inside a value", "[s]\nk=1;2\n", "s", "k", "1;2"},
      {"equals sign inside a value", "[s]\nk=a=b\n", "s", "k", "a=b"},
      {"empty value is a value", "[s]\nk=\nk=2\n", "s", "k", ""},
      {"first of two keys wins", "[s]\nk=1\nK=2\n", "s", "k", "1"},
      {"first of two sections wins", "[s]\nk=1\n[S]\nk=2\n", "s", "k", "1"},
      {"key in a later section of the same name", "[s]\nj=1\n[t]\nk=9\n[s]\nk=2\n", "s", "k", "2"},
      {"key in another section", "[radius]\nhost=1\n", "syslog", "host", nullopt},
      {"key before any section", "host=1\n[syslog]\n", "syslog", "host", nullopt},
      {"missing section", "[radius]\nservers=1.2.3.4\n", "radius2", "servers", nullopt},
      {"line without equals sign", "[s]\nk\nk=3\n", "s", "k", "3"},
      {"longer key is another key", "[s]\nkey=1\nk=2\n", "s", "k", "2"},
      {"key with inner blank", "[s]\na b=1\n", "s", "a b", "1"},
      {"no final line end", "[s]\nk=4", "s", "k", "4"},
      {"section header without a bracket", "[s\nk=5\n", "s", "k", "5"},
      {"text after the bracket", "[s] ; note\nk=6\n", "s", "k", "6"},
      {"binary bytes", std::string("\x01\xff\n[s]\nk=\x80\x90\xff\n"), "s", "k",
       std::string("\x80\x90\xff")},
      {"zero byte in a line", std::string("[s]\nk=a\0b\n", 10), "s", "k", std::string("a\0b", 3)},
      {"empty text", "", "s", "k", nullopt},
      {"section letters only A-Z fold", "[\xC4]\nk=1\n", "\xE4", "k", nullopt},
  };
  for (const LookupCase& c : cases) {
    EXPECT_EQ(ProfileLookup(c.text, c.section, c.key), c.want) << c.what;
  }
}

// The size counts one place for a terminator, so 256 leaves 255 characters and 11 leaves 10. The
// default is cut in the same way: size 4 turns "fallback" into "fal". Quotes go before the cut,
// since the quoted 300-letter value yields 255 letters and no leading quote.
TEST(ReadProfileString, FileValuesDefaultsAndCuts) {
  TempDir dir;
  // One value fits the 256 limit exactly and the other exceeds it, which covers both sides of the
  // edge.
  std::string v255(255, 'a'), v300(300, 'b');
  std::string ini = dir.Write("p.ini", "[s]\nexact=" + v255 + "\nlong=\"" + v300 + "\"\nempty=\n");
  const struct {
    const char* key;
    const char* fallback;
    std::size_t size;
    std::string want;
  } cases[] = {
      {"exact", "d", 256, v255},
      {"long", "d", 256, std::string(255, 'b')},
      {"long", "d", 11, std::string(10, 'b')},
      {"empty", "d", 256, ""},
      {"missing", "fallback", 256, "fallback"},
      {"missing", "fallback", 4, "fal"},
      {"missing", "", 256, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadProfileString("s", c.key, c.fallback, c.size, ini), c.want)
        << c.key << " size " << c.size;
  }
}

TEST(ReadProfileString, UnreadableFilesGiveTheDefault) {
  TempDir dir;
  EXPECT_EQ(ReadProfileString("s", "k", "d", 256, dir / "none.ini"), "d");
  EXPECT_EQ(ReadProfileString("s", "k", "d", 256, dir.path()), "d");  // a directory
  EXPECT_EQ(ReadProfileString("s", "k", "d", 256, ""), "d");
  // The file must exist for the next check: a C call would stop at the zero byte and open p.ini,
  // finding "1". The expected default shows that a path with a zero byte inside is refused.
  dir.Write("p.ini", "[s]\nk=1\n");
  EXPECT_EQ(ReadProfileString("s", "k", "d", 256, std::string(dir / "p.ini") + '\0' + "x"), "d");
}

// These contents put lines, values and keys where a reader working in chunks could lose them. In
// the boundary case 4090 semicolons, a line end and the 4 bytes of the header line put "k" at
// offset 4095 and "=" at 4096, on either side of a 4096-byte boundary.
TEST(ReadProfileString, OddFiles) {
  TempDir dir;
  const struct {
    const char* what;
    std::string content;
    std::string want;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF[s]\nk=1\n", "1"},
      {"endless line before the key", "[s]\n" + std::string(1 << 20, 'x') + "\nk=2\n", "2"},
      {"endless line without line end", "[s]\nk=3\n" + std::string(300000, 'y'), "3"},
      {"endless value", "[s]\nk=" + std::string(200000, 'z'), std::string(255, 'z')},
      {"key across a read boundary", std::string(4090, ';') + "\n[s]\nk=4", "4"},
      {"only binary", std::string("\0\x01\x02\xff\xfe", 5), "d"},
  };
  for (const auto& c : cases) {
    std::string ini = dir.Write("p.ini", c.content);
    EXPECT_EQ(ReadProfileString("s", "k", "d", 256, ini), c.want) << c.what;
  }
}

// The file reader, which reads in chunks, finds what the text lookup finds, on random texts
// made of the bytes that matter to the rules.
TEST(ReadProfileString, AgreesWithTheTextLookupOnRandomFiles) {
  TempDir dir;
  // The seed is fixed and the standard defines the output of this generator, so a failing round
  // number leads to the same text on each run.
  std::mt19937 rng(20200);
  // The line end stands twice and so is drawn twice as often, which gives more lines. The literal
  // holds a zero byte on purpose; sizeof less one drops the terminator but keeps that byte.
  const char alphabet[] = "[]=;\"' \t\r\n\nsSkK\x00\xff";
  int found = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // Each tenth round may reach 19999 bytes, the others 199, so both long and short files are
    // covered.
    std::size_t len = rng() % (round % 10 == 0 ? 20000 : 200);
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    std::string ini = dir.Write("p.ini", text);
    std::optional<std::string> want = ProfileLookup(text, "s", "k");
    // The lookup has no size limit, so its result is cut to the 255 characters that size 256
    // allows.
    std::string expect = want ? want->substr(0, 255) : "d";
    ASSERT_EQ(ReadProfileString("s", "k", "d", 256, ini), expect) << "round " << round;
    found += want.has_value();
  }
  // Without this check the loop could pass with the default on both sides in each round, having
  // compared no value at all.
  EXPECT_GT(found, 10);  // the texts do exercise the rules
}

}  // namespace
}  // namespace v6tunnel::platform
