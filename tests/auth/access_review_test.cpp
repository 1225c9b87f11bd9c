// What an operator is told of access.inf: users that let anyone in, users named twice, header
// lines without their "]"; counts of users and realms only.
#include <gtest/gtest.h>

#include "auth/authtext.h"

namespace v6tunnel {
namespace {

// Gives the reader as much as it asks for. pos_ stops at the length of the text, where copy
// returns 0 and so reports the end.
class TextSource : public access_lines::ByteSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::ptrdiff_t Read(char* buffer, std::size_t size) override {
    const std::size_t n = text_.copy(buffer, size, pos_);
    pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Uses the reader's default line rule; the texts below end their lines with CR LF, which both
// rules read alike.
TAccessReview Review(const std::string& text) {
  TextSource source(text);
  access_lines::LineReader reader(source);
  return access_lines::ReviewLines(reader);
}

TEST(AccessReview, NamesUsersThatLetAnyoneInAndLinesThatAreNotWhatTheySeem) {
  struct Case {
    const char* what;
    std::string text;
    // A repeated user counts once per realm and a repeated header counts once. "bob", "Bob" and
    // then "bob" under [lab] give 2 users, and [x], [y], [x] give 2 realms. Lines with a faulty
    // header add to neither count.
    std::size_t users, realms;
    std::vector<std::string> findings;  // "line: start of the text"
  } cases[] = {
      {"sound", "# users\r\nalice pw ; Alice\r\n[lab]\r\nbob pw2\r\n", 2, 1, {}},
      {"no password",
       "carol\r\n",
       1,
       0,
       {"1: user \"carol\" has no password: anyone may sign in as carol with an empty one"}},
      {"no password, only a comment",
       "carol # no password yet\r\n",
       1,
       0,
       {"1: user \"carol\" has no password"}},
      {"any password",
       "[lab]\r\ndave * ; guest\r\n",
       1,
       1,
       {"2: user \"dave\" in realm [lab] has the password \"*\": any password signs in as dave"}},
      {"twice in a realm",
       "bob a\r\nBob b\r\n[lab]\r\nbob c\r\n",
       2,
       1,
       {"2: user \"Bob\" again: line 1 wins, this one is ignored"}},
      {"twice across headers of one realm",
       "[x]\r\nann a\r\n[y]\r\n[x]\r\nann b\r\n",
       1,
       2,
       {"5: user \"ann\" in realm [x] again: line 2 wins"}},
      {"a later duplicate's password is not judged",
       "eve a\r\neve *\r\n",
       1,
       0,
       {"2: user \"eve\" again"}},
      {"header without ]",
       "[lab\r\ncarol pw\r\n",
       1,
       0,
       {"1: \"[lab\" is no realm header (it must end in \"]\"): it is read as the user \"[lab\""}},
      {"header with a blank after ]",
       "[y] #no header\r\n",
       0,
       0,
       {"1: \"[y]\" is no realm header"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TAccessReview r = Review(c.text);
    EXPECT_EQ(r.users, c.users);
    EXPECT_EQ(r.realms, c.realms);
    // The number must match exactly, so an unexpected finding fails the case too. Stopping here
    // also keeps the loop from indexing past the end of r.findings.
    ASSERT_EQ(r.findings.size(), c.findings.size());
    for (std::size_t i = 0; i < c.findings.size(); ++i) {
      const std::string got = std::to_string(r.findings[i].line) + ": " + r.findings[i].text;
      // rfind with position 0 can match at the very start alone, so this is a prefix test: a case
      // may leave out the end of a long message.
      EXPECT_EQ(got.rfind(c.findings[i], 0), 0u) << got;
    }
  }
}

}  // namespace
}  // namespace v6tunnel
