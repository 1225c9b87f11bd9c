/*
 * Checks how TAuthText answers questions from access.inf: lookups, lists, counts, sign-in and
 * challenge responses. A test writes the file with Db and then asks at once; no call to load it is
 * needed. The cases pin down the reading rules the methods share: '#' starts a comment, a line
 * that is exactly a bracketed name opens a realm, and users are matched without case but realms
 * with it. The sign-in checks also expect decided to be true whatever the result. The end of the
 * file plays the client's part to produce challenge responses.
 */
#include "auth/authtext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auth/authtext_fixture.h"
#include "crypto/md5.h"
#include "util/hex.h"
#include "util/hextext.h"

namespace v6tunnel::testing {
namespace {

namespace fs = std::filesystem;

// The lookup and list tests share this text, and its order matters to them. The realm sales occurs
// in two runs with alice in both, "[Sales]" is a different realm, and "[]" leads back to the
// default one.
const char kRealms[] =
    "# users of the default realm\r\n"
    "Bob Secret\r\n"
    "guest *\r\n"
    "   \r\n"
    "[sales]#note\r\n"
    "alice pw\r\n"
    "bob other ; Bob in sales\r\n"
    "[sales] #note\r\n"
    "carol x\r\n"
    "[Sales]\r\n"
    "dave y\r\n"
    "[]\r\n"
    "erin z\r\n"
    "[sales]\r\n"
    "alice second\r\n";

using LookupTest = AuthTextTest;

// The first matching line wins, and only its first word is compared, which is why "secret" finds
// nobody. An empty user name yields the header line of the realm, so callers must not take a
// non-empty line as proof of a real user.
TEST_F(LookupTest, FindUserLineMatchesUserIgnoringCaseAndRealmExactly) {
  Db(kRealms);
  struct Case {
    const char* user;
    const char* realm;
    const char* line;
  } cases[] = {
      {"BOB", "", "Bob Secret"},
      {"bob", "sales", "bob other ; Bob in sales"},
      {"alice", "Sales", ""},
      {"alice", "sales", "alice pw"},  // the first of two runs of the realm
      {"dave", "Sales", "dave y"},
      {"[sales]", "sales", "[sales] "},  // "[sales] #note" is a user line
      {"carol", "sales", "carol x"},
      {"erin", "", "erin z"},  // "[]" opens the default realm again
      {"", "sales", "[sales]"},
      {"", "", "[]"},
      {"", "nope", ""},
      {"nobody", "", ""},
      {"secret", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TAuthText::FindUserLine(c.user, c.realm).str(), c.line) << c.user << "@" << c.realm;
}

// HasPassword is false only for a user whose stored password is "*". Somebody unknown is reported
// as having one, as is guest in sales, because guest exists in the default realm alone. The empty
// user counts as existing since its lookup gives a header line.
TEST_F(LookupTest, ExistenceAndPasswordNeed) {
  Db(kRealms);
  struct Case {
    const char* user;
    const char* realm;
    bool exists, hasPassword;
  } cases[] = {
      {"bob", "", true, true},         {"GUEST", "", true, false},     {"nobody", "", false, true},
      {"guest", "sales", false, true}, {"alice", "sales", true, true}, {"", "", true, true},
  };
  for (const Case& c : cases) {
    // Cleared before both calls, so each has to set it by itself.
    decided = false;
    EXPECT_EQ(auth.UserExists(c.user, c.realm, "info", decided), c.exists) << c.user;
    EXPECT_TRUE(decided);
    decided = false;
    EXPECT_EQ(auth.HasPassword(c.user, c.realm, "info", decided), c.hasPassword) << c.user;
    EXPECT_TRUE(decided);
  }
  EXPECT_TRUE(auth.RealmExists("sales", decided));
  EXPECT_TRUE(auth.RealmExists("Sales", decided));
  EXPECT_FALSE(auth.RealmExists("SALES", decided));
  EXPECT_FALSE(auth.RealmExists("note", decided));
}

TEST_F(LookupTest, ListsInStoredOrder) {
  Db(kRealms);
  TStringList names;
  ASSERT_TRUE(auth.ListUsers("sales", names));
  ASSERT_EQ(names.Count(), 5u);
  EXPECT_EQ(names[0], "alice");
  EXPECT_EQ(names[1], "bob");
  EXPECT_EQ(names[2], "[sales]");
  EXPECT_EQ(names[3], "carol");
  EXPECT_EQ(names[4], "alice");  // the realm's second run
  // The list still holds the five names from before; a count of 3 shows that it is replaced and
  // not extended. The line of blanks is not listed.
  ASSERT_TRUE(auth.ListUsers("", names));
  ASSERT_EQ(names.Count(), 3u);
  EXPECT_EQ(names[0], "Bob");  // as written
  EXPECT_EQ(names[2], "erin");
  ASSERT_TRUE(auth.ListRealms(names));
  // Headers are listed as they come, so sales appears twice, and "[]" gives an empty name.
  ASSERT_EQ(names.Count(), 4u);
  EXPECT_EQ(names[0], "sales");
  EXPECT_EQ(names[1], "Sales");
  EXPECT_EQ(names[2], "");
  EXPECT_EQ(names[3], "sales");
}

TEST_F(LookupTest, GetUserGivesFourLinesAsStored) {
  Db("bob * c:\\ftp=r ; Bob\r\nAnn PW /a=r /b=rw\r\n");
  TStringList fields;
  ASSERT_TRUE(auth.GetUser("BOB", "", fields));
  ASSERT_EQ(fields.Count(), 4u);
  EXPECT_EQ(fields[0], "username=bob");
  EXPECT_EQ(fields[1], "password=*");
  // The blank before ';' stays with the directories, while the one after it is dropped from the
  // full name.
  EXPECT_EQ(fields[2], "directories=c:\\ftp=r ");
  EXPECT_EQ(fields[3], "fullname=Bob");
  ASSERT_TRUE(auth.GetUser("ann", "", fields));
  EXPECT_EQ(fields[0], "username=Ann");
  EXPECT_EQ(fields[1], "password=PW");
  EXPECT_EQ(fields[2], "directories=/a=r /b=rw");
  EXPECT_EQ(fields[3], "fullname=");
  fields.Clear();
  fields.Add("kept");
  // A failed lookup leaves the caller's list as it was.
  EXPECT_FALSE(auth.GetUser("nobody", "", fields));
  EXPECT_EQ(fields.Count(), 1u);
}

TEST_F(LookupTest, NoDatabaseFindsNobody) {
  TStringList names;
  names.Add("kept");
  EXPECT_FALSE(auth.UserExists("bob", "", "", decided));
  // Even without a database a password is asked for, so this answer gives no hint that nobody can
  // sign in.
  EXPECT_TRUE(auth.HasPassword("bob", "", "", decided));
  EXPECT_FALSE(auth.RealmExists("sales", decided));
  EXPECT_FALSE(auth.ListUsers("", names));
  EXPECT_FALSE(auth.ListRealms(names));
  EXPECT_FALSE(auth.GetUser("bob", "", names));
  EXPECT_EQ(names.Count(), 1u);
  decided = false;
  EXPECT_FALSE(auth.CheckPassword("bob", "", "", "x", decided));
  EXPECT_TRUE(decided);
}

// A database saved by a Linux editor: each LF ends a line, and a rewrite writes CR LF.
TEST_F(LookupTest, ADatabaseWithLineFeedsAloneReadsLineByLine) {
  Db("# saved on Linux\nbob pw\n[sales]\nann x ; Ann\neve y\n");
  EXPECT_EQ(TAuthText::FindUserLine("bob", "").str(), "bob pw");
  EXPECT_EQ(TAuthText::FindUserLine("ann", "sales").str(), "ann x ; Ann");
  EXPECT_TRUE(auth.RealmExists("sales", decided));
  EXPECT_TRUE(auth.CheckPassword("eve", "sales", "", "Y", decided));
  TStringList names;
  ASSERT_TRUE(auth.ListUsers("sales", names));
  EXPECT_EQ(names.Count(), 2u);
  std::size_t users = 0, realms = 0;
  ASSERT_TRUE(TAuthText::CountEntries(users, realms));
  EXPECT_EQ(users, 3u);
  EXPECT_EQ(realms, 1u);

  // Directories and full name are left out; the line is then written as if both were empty, giving
  // "eve z " with its trailing blank.
  TStringList fields;
  fields.Add("username=eve");
  fields.Add("password=z");
  ASSERT_TRUE(auth.PutUser("eve", "sales", fields));
  // The comment line turns into an empty one, and each LF has become CR LF.
  EXPECT_EQ(DbText(), "\r\nbob pw\r\n[sales]\r\nann x ; Ann\r\neve z \r\n");
}

TEST_F(LookupTest, CountEntriesCountsUsersOfEveryRealmAndRealms) {
  // Start values other than zero show that a failed count leaves both untouched.
  std::size_t users = 7, realms = 7;
  EXPECT_FALSE(TAuthText::CountEntries(users, realms));  // no database
  EXPECT_EQ(users, 7u);
  // Repeated headers count once here, while ListRealms gives each of them. "[y] " ends in a blank
  // and so opens no realm, yet it is not counted as a user either, although ListUsers does list
  // such a line.
  Db("a 1\r\n\r\n  # note\r\n[]\r\nb 2\r\n[x]\r\n[x]\r\nc\r\n[y] #no header\r\n");
  ASSERT_TRUE(TAuthText::CountEntries(users, realms));
  EXPECT_EQ(users, 3u);  // a, b and c; not the line "[y] "
  EXPECT_EQ(realms, 2u);  // "" and "x", each once
}

TEST_F(LookupTest, HandEditedBytesNeverCrash) {
  // The loop adds each byte value except 26: Ctrl-Z ends the text, and the lines after it would
  // then go untested. It stands near the end instead, in a literal split so that the 'a' of
  // "after" is not read as part of the escape.
  std::string junk = "bob pw\r\n";
  for (int i = 0; i < 256; ++i)
    if (i != 26) junk += static_cast<char>(i);
  // Both long runs exceed the 255 bytes kept of a line. The 700 blanks push eve past that limit,
  // so she is not found.
  junk += "\r\n" + std::string(5000, '[') + "\n\n\r" + std::string(700, ' ') + "eve x\r\n";
  junk +=
      "[sales\r\n\tzed\tpw\r\n\x1a"
      "after x\r\n";
  Db(junk);
  // Tabs read as blanks. The leading one stays in the returned line but is skipped when the name
  // is compared.
  EXPECT_EQ(TAuthText::FindUserLine("zed", "").str(), " zed pw");
  EXPECT_EQ(TAuthText::FindUserLine("after", "").str(), "");
  EXPECT_EQ(TAuthText::FindUserLine("eve", "").str(), "");  // beyond byte 255 of its line
  TStringList names;
  EXPECT_TRUE(auth.ListUsers("", names));
  EXPECT_TRUE(auth.ListRealms(names));
  // "[sales" has no closing bracket, so it opens no realm, and neither does the row of 5000
  // brackets.
  EXPECT_EQ(names.Count(), 0u);
}

class AuthenticateTest : public AuthTextTest {
 protected:
  // Sign-in looks at the home directory on disk, so the two directories are really created, while
  // "gone" is left missing on purpose. The second entry is written with a trailing slash to show
  // that the access list stores it without one.
  void SetUp() override {
    AuthTextTest::SetUp();
    fs::create_directories(tmp / "ftp/pub");
    fs::create_directories(tmp / "ftp/in");
    const std::string pub = tmp / "ftp/pub", in = tmp / "ftp/in";
    Db("Bob Secret " + pub + "=r " + in + "/=rw ; Bob\r\n" +  //
       "guest * " + pub + "=r\r\n" +                          //
       "lost pw " + (tmp / "gone") + "=r\r\n" +               //
       "supervisor boss\r\n" +                                //
       "   \r\n" +                                            //
       "nopw\r\n" +                                           //
       "[admins]\r\n" +                                       //
       "SuperVisor root " + pub + "=*\r\n" +                  //
       "[lost]\r\n" +                                         //
       "supervisor root " + (tmp / "gone") + "=*\r\n");
  }
  // Fills each output with a wrong value first, so whatever a call leaves untouched shows up in
  // the checks that follow. The outputs stay in the fixture for the caller to inspect.
  bool SignIn(const char* user, const char* realm, const char* password) {
    homeDir = "junk";
    isSupervisor = true;
    access.ClearAndFree();
    access.Add("/stale=r");
    decided = false;
    bool ok =
        auth.Authenticate(user, realm, "", password, decided, homeDir, 255, access, isSupervisor);
    EXPECT_TRUE(decided);
    return ok;
  }
  ShortString homeDir;
  bool isSupervisor = false;
  TAccessList access;
};

TEST_F(AuthenticateTest, PasswordsHomeDirectoriesAndSupervisor) {
  EXPECT_TRUE(SignIn("bob", "", "SECRET"));  // passwords differ only in case
  // The first directory of the line becomes the home directory.
  EXPECT_EQ(homeDir.str(), tmp / "ftp/pub");
  ASSERT_EQ(access.Count(), 2u);
  EXPECT_EQ(access[1].Directory().str(), tmp / "ftp/in");
  EXPECT_EQ(access[1].Rights(), arRead | arWrite);
  EXPECT_FALSE(isSupervisor);

  EXPECT_FALSE(SignIn("bob", "", "wrong"));
  // A refused sign-in still overwrites the outputs: the placeholder name, an empty access list and
  // no supervisor flag.
  EXPECT_EQ(homeDir.str(), "<undefined>");
  EXPECT_EQ(access.Count(), 0u);
  EXPECT_FALSE(isSupervisor);

  EXPECT_TRUE(SignIn("guest", "", "anything at all"));
  EXPECT_FALSE(SignIn("lost", "", "pw"));  // the home directory does not exist

  EXPECT_TRUE(SignIn("supervisor", "", "boss"));  // no directories: not the supervisor
  EXPECT_EQ(homeDir.str(), "<undefined>");
  EXPECT_EQ(access.Count(), 0u);
  EXPECT_FALSE(isSupervisor);

  EXPECT_TRUE(SignIn("SUPERVISOR", "admins", "ROOT"));
  EXPECT_TRUE(isSupervisor);
  // The password is right but the home directory is missing. The flag is true although the result
  // is false, so a caller must look at the result first.
  EXPECT_FALSE(SignIn("supervisor", "lost", "root"));
  EXPECT_TRUE(isSupervisor);  // set whatever the directory check said

  EXPECT_TRUE(SignIn("nopw", "", ""));  // a line without a password has the empty one
  EXPECT_FALSE(SignIn("nopw", "", "x"));
  EXPECT_FALSE(SignIn("", "", ""));  // an empty user name never signs in
  EXPECT_FALSE(SignIn("", "admins", ""));
  // bob exists only in the default realm, and a named realm does not fall back to it.
  EXPECT_FALSE(SignIn("bob", "admins", "secret"));

  ShortString small;
  EXPECT_TRUE(auth.Authenticate("nopw", "", "", "", decided, small, 4, access, isSupervisor));
  // The placeholder is cut to the capacity of 4 just as a real directory would be.
  EXPECT_EQ(small.str(), "<und");
  EXPECT_TRUE(auth.CheckPassword("BOB", "", "", "secret", decided));
  EXPECT_FALSE(auth.CheckPassword("BOB", "", "", "secret!", decided));
}

// The sign-in line's third word as the client builds it: Hex2 of the random byte, then
// MD5Hex over the byte, the password as typed and the challenge.
std::string ClientResponseWord(std::uint8_t random, const std::string& typed,
                               const std::string& challenge) {
  // The order is part of the protocol: the server has to hash the same three pieces in the same
  // sequence, and the random byte goes in raw, not as hex.
  ShortString input;
  input.Append(static_cast<char>(random));
  input.Append(typed);
  input.Append(challenge);
  // Two hex digits for the byte and 32 for the digest, 34 characters in all.
  return Hex2(random).str() + MD5Hex(input).str();
}

// What the server takes from that word: the ident byte and the 16 raw digest bytes.
void ServerReads(const std::string& word, std::uint8_t& ident, ShortString& response) {
  ident = static_cast<std::uint8_t>(HexToInt(ShortString(std::string_view(word).substr(0, 2))));
  response.clear();
  // i runs over 2, 4 and so on up to 32, giving 16 bytes. Testing i + 1 keeps a single leftover
  // digit from being read as a pair.
  for (std::size_t i = 2; i + 1 < word.size(); i += 2)
    response.Append(static_cast<char>(HexToInt(ShortString(std::string_view(word).substr(i, 2)))));
}

TEST_F(LookupTest, CheckChallengeAcceptsExactlyTheClientsDigest) {
  Db("bob Secret\r\nguest *\r\n[sales]\r\nbob other\r\n");
  const ShortString challenge = "8F3A77C2";
  // The server hashes the stored password in lowercase, so only a client that typed it that way
  // matches. In the last row one random byte, six for "secret" and 250 for the challenge make 257;
  // both sides cut at 255, so the digests still agree.
  struct Case {
    const char* user;
    const char* realm;
    const char* typed;
    ShortString serverChallenge;
    bool ok;
  } cases[] = {
      {"bob", "", "secret", challenge, true},  // the stored password, lowercased
      {"BOB", "", "secret", challenge, true},
      {"bob", "", "Secret", challenge, false},  // hashed as typed, with a capital
      {"bob", "", "secret", "other", false},
      {"bob", "sales", "other", challenge, true},
      {"bob", "sales", "secret", challenge, false},
      {"guest", "", "*", challenge, true},  // "*" itself is digested
      {"guest", "", "anything", challenge, false},
      {"nobody", "", "", challenge, false},
      {"bob", "", "secret", ShortString(std::string(250, 'c')), true},  // digest input cut at 255
  };
  // Zero is included because the byte goes into the digest input, where it must not end the
  // string.
  for (std::uint8_t random : {0x00, 0x5a, 0xff}) {
    for (const Case& c : cases) {
      // Rows that should succeed hash the server's own challenge. The others hash the common one,
      // which makes a difference only where the server holds "other".
      const std::string clientChallenge = (c.ok ? c.serverChallenge : challenge).str();
      std::uint8_t ident = 0;
      ShortString response;
      ServerReads(ClientResponseWord(random, c.typed, clientChallenge), ident, response);
      ASSERT_EQ(ident, random);
      ASSERT_EQ(response.size(), 16u);
      decided = false;
      EXPECT_EQ(
          auth.CheckChallenge(c.user, c.realm, "", c.serverChallenge, response, ident, decided),
          c.ok)
          << c.user << "@" << c.realm << " typed " << c.typed;
      EXPECT_TRUE(decided);
    }
  }
  std::uint8_t ident = 0;
  ShortString response;
  ServerReads(ClientResponseWord(7, "secret", challenge.str()), ident, response);
  // The digest was made with 7, so checking it with ident 8 must fail.
  EXPECT_FALSE(auth.CheckChallenge("bob", "", "", challenge, response, 8, decided));
  // 15 bytes and then 17: the length must be exactly 16, and a matching beginning is not enough.
  EXPECT_FALSE(auth.CheckChallenge("bob", "", "", challenge, response.Sub(0, 15), ident, decided));
  EXPECT_FALSE(auth.CheckChallenge("bob", "", "", challenge, response + "x", ident, decided));
}

TEST(AuthTextStartUp, CreatedOnce) {
  InitAuthText();
  TAuthText* first = AuthText();
  ASSERT_NE(first, nullptr);
  // A repeated start must return to the same object and not replace one already in use.
  InitAuthText();
  EXPECT_EQ(AuthText(), first);
}

}  // namespace
}  // namespace v6tunnel::testing
