/*
 * Drives the RADIUS client's password and challenge requests over loopback against fake servers,
 * then checks the result, the bytes the fakes recorded and the log lines. A typical test starts
 * fakes, writes plindor.ini to name them, sends a request and compares what arrived with what the
 * client reports. The client's identifier, current slot and loaded settings outlast a single call,
 * so several tests depend on the order of their requests. Timing matters as well: silent servers
 * cost real waits, and counts that must stay low are read only after a short pause.
 */
#include "auth/radclnt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "auth/radius_client_fixture.h"
#include "auth/radius_fake_fixture.h"
#include "config/plinmisc.h"
#include "config/windosex.h"
#include "platform/temp_dir.h"

namespace v6tunnel {
namespace {

using testing::RadiusAttribute;
using testing::RadiusAttributes;
using testing::RawBytes;
using testing::UnhideRadiusPassword;

// Gives the attribute types in packet order, so a comparison checks order as well as presence. A
// malformed packet yields an empty list, because RadiusAttributes then returns nothing.
std::vector<std::uint8_t> Types(const std::string& packet) {
  std::vector<std::uint8_t> t;
  for (const auto& a : RadiusAttributes(packet)) t.push_back(a.first);
  return t;
}

// Builds the expected value of attribute 26: VendorNumber in four bytes, a type byte of 1, a
// length byte, then the text. The length counts its own two header bytes, so "abc" gives length 5
// and a value of 4 + 5 = 9 bytes.
std::string VendorValue(const std::string& extra) {
  std::string v;
  // Shifts run from the high byte down, which gives network order whatever the host's byte order
  // is.
  for (int shift : {24, 16, 8, 0}) v += static_cast<char>(VendorNumber >> shift);
  return v + '\x01' + static_cast<char>(extra.size() + 2) + extra;
}

ShortString S(const std::string& s) { return ShortString(std::string_view(s)); }

// Let datagrams still in flight reach the fakes before counting.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

class RadiusClient : public testing::RadiusClientTest {};

TEST_F(RadiusClient, LoadsServersAndSecret) {
  const struct {
    std::string ini;  // empty: no file
    std::array<const char*, 4> slots;
    std::string secret;
  } cases[] = {
      {"", {"0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"}, ""},
      {"[other]\nservers=127.0.0.2\n", {"0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"}, ""},
      {"[radius]\nservers=127.0.0.2 127.0.0.3\nsecret=s3cret\n",
       {"127.0.0.2", "127.0.0.3", "0.0.0.0", "0.0.0.0"},
       "s3cret"},
      {"[RADIUS]\nServers = 127.0.0.9  radius.example 127.0.0.3 127.0.0.4 127.0.0.5\n"
       "Secret = \"two words\"\n",
       {"127.0.0.9", "0.0.0.0", "127.0.0.3", "127.0.0.4"},
       "two words"},
  };
  for (const auto& c : cases) {
    if (c.ini.empty())
      RemoveConfig();
    else
      WriteConfig(c.ini);
    // Loads directly instead of through a request, so the current slot can be checked at the end
    // without an exchange having moved it.
    LoadRadiusServers();
    for (int slot = 1; slot <= 4; ++slot)
      EXPECT_EQ(IPv4ToText(RadiusServer(slot)), c.slots[slot - 1]) << c.ini << " slot " << slot;
    EXPECT_EQ(RadiusSecret(), S(c.secret)) << c.ini;
    // One log line is expected per filled slot, in slot order. With none expected, LogLines(0)
    // returns without waiting.
    std::vector<std::string> want;
    for (const char* a : c.slots)
      if (std::string(a) != "0.0.0.0") want.push_back(std::string("Radius Server ") + a);
    EXPECT_EQ(LogLines(want.size()), want) << c.ini;
  }
  EXPECT_EQ(RadiusCurrentSlot(), 1) << "a load leaves the slot alone";
}

TEST_F(RadiusClient, NoConfigurationFileRefusesAtOnce) {
  auto& fakes = StartServers(1, "s");
  // This fake would accept whatever reached it, so a refusal can't have come from the server.
  fakes[0].Answer(2);
  const int descriptors = OpenDescriptors();
  const std::uint8_t id = RadiusIdentifier();
  RadiusPacket reply;
  EXPECT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrRefused);
  EXPECT_EQ(RadiusChallengeRequest("bob", "", "c", "r", 1, reply), rrRefused);
  // The cast makes the sum wrap as the one-byte identifier does, for example 254 + 2 to 0.
  EXPECT_EQ(RadiusIdentifier(), static_cast<std::uint8_t>(id + 2)) << "counted though unsent";
  EXPECT_EQ(RadiusCurrentSlot(), 1);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // Waits a full second for a line that must not come.
  EXPECT_TRUE(LogLines(1, 1).empty());
  Settle();
  EXPECT_EQ(fakes[0].Count(), 0u);
}

TEST_F(RadiusClient, RequestLayouts) {
  auto& fakes = StartServers(1, "xyzzy5461");
  fakes[0].Answer(2);
  UseServers(fakes, "xyzzy5461");
  RadiusPacket reply;
  // The empty password is deliberate: it must still travel as one whole 16-byte block, checked
  // below.
  ASSERT_EQ(RadiusPasswordRequest("bob", "abc", "", reply), rrAccepted);
  EXPECT_EQ(reply.Data[0], 2);
  const std::string challenge = "0123456789abcdef";
  const std::string response = "RESPONSE-16bytes";
  ASSERT_EQ(RadiusChallengeRequest("carol@lab", "abc", S(challenge), S(response), 7, reply),
            rrAccepted);
  ASSERT_TRUE(fakes[0].WaitFor(2));
  const auto seen = fakes[0].Requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string nas = RawBytes(LocalHostAddress());

  const std::string& pw = seen[0].bytes;
  // Header 20, user name 2 + 3, hidden password 2 + 16, address 2 + 4, vendor attribute 2 + 9: 60
  // bytes, the value the Length field must also hold.
  ASSERT_EQ(pw.size(), 20u + 5 + 18 + 6 + 11);
  EXPECT_EQ(pw[0], 1);
  // Two requests have gone out by now, so the first one carries the identifier before the current
  // one.
  EXPECT_EQ(static_cast<std::uint8_t>(pw[1]), static_cast<std::uint8_t>(RadiusIdentifier() - 1));
  EXPECT_EQ((static_cast<std::uint8_t>(pw[2]) << 8) | static_cast<std::uint8_t>(pw[3]), 60);
  EXPECT_EQ(Types(pw), (std::vector<std::uint8_t>{1, 2, 4, 26}));
  EXPECT_EQ(RadiusAttribute(pw, 1), "bob");
  // The request's own authenticator, bytes 4 to 19, starts the hiding chain, so it is needed to
  // recover the password. An empty password comes back as 16 zero bytes.
  EXPECT_EQ(UnhideRadiusPassword(RadiusAttribute(pw, 2), "xyzzy5461", pw.substr(4, 16)),
            std::string(16, '\0'));
  EXPECT_EQ(RadiusAttribute(pw, 4), nas);
  EXPECT_EQ(RadiusAttribute(pw, 26), VendorValue("abc"));

  const std::string& chap = seen[1].bytes;
  EXPECT_EQ(chap[0], 1);
  EXPECT_EQ(static_cast<std::uint8_t>(chap[1]), RadiusIdentifier());
  EXPECT_EQ(Types(chap), (std::vector<std::uint8_t>{1, 60, 3, 4, 26}));
  EXPECT_EQ(RadiusAttribute(chap, 1), "carol@lab");
  EXPECT_EQ(RadiusAttribute(chap, 60), challenge);
  // The value starts with the 7 passed as the identifier argument, which is separate from the
  // packet identifier in byte 1, followed by the 16 response bytes.
  EXPECT_EQ(RadiusAttribute(chap, 3), "\x07" + response);
  EXPECT_EQ(RadiusAttribute(chap, 4), nas);
  EXPECT_EQ(RadiusAttribute(chap, 26), VendorValue("abc"));
  EXPECT_EQ((static_cast<std::uint8_t>(chap[2]) << 8) | static_cast<std::uint8_t>(chap[3]),
            static_cast<int>(chap.size()));
  EXPECT_NE(chap.substr(4, 16), pw.substr(4, 16)) << "a fresh authenticator per request";
}

// Values that cannot be written whole refuse the request; nothing goes out.
TEST_F(RadiusClient, OverlongValuesAreRefusedUnsent) {
  auto& fakes = StartServers(1, "s");
  fakes[0].Answer(2);
  UseServers(fakes, "s");
  const struct {
    const char* what;
    // Value lengths in bytes. An attribute's length byte includes its two-byte header, so a value
    // holds at most 253. That leaves 253 - 6 = 247 for extra information after the vendor prefix,
    // and 253 - 1 = 252 for a response after its identifier. A password is padded to a multiple of
    // 16: 239 becomes 240, while 240 itself is refused.
    std::size_t user, extra, password, challenge, response;
    bool sent;
  } cases[] = {
      {"longest password", 3, 3, 239, 0, 0, true},
      {"password of 240", 3, 3, 240, 0, 0, false},
      {"password of 255", 3, 3, 255, 0, 0, false},
      {"longest user name", 253, 3, 3, 0, 0, true},
      {"user name of 254", 254, 3, 3, 0, 0, false},
      {"longest extra information", 3, 247, 3, 0, 0, true},
      {"extra information of 248", 3, 248, 3, 0, 0, false},
      {"longest challenge", 3, 3, 0, 253, 16, true},
      {"challenge of 254", 3, 3, 0, 254, 16, false},
      {"longest response", 3, 3, 0, 16, 252, true},
      {"response of 253", 3, 3, 0, 16, 253, false},
      {"response of 255", 3, 3, 0, 16, 255, false},
  };
  // Running total, since the fake keeps its requests from one case to the next.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    RadiusPacket reply;
    const ShortString user = S(std::string(c.user, 'u')), extra = S(std::string(c.extra, 'e'));
    const std::uint8_t r =
        c.challenge ? RadiusChallengeRequest(user, extra, S(std::string(c.challenge, 'c')),
                                             S(std::string(c.response, 'r')), 1, reply)
                    : RadiusPasswordRequest(user, extra, S(std::string(c.password, 'p')), reply);
    EXPECT_EQ(r, c.sent ? rrAccepted : rrRefused) << c.what;
    if (c.sent) ++expected;
    // Gives a request that should have been held back time to arrive, so the count below would
    // show it.
    Settle();
    EXPECT_EQ(fakes[0].Count(), expected) << c.what;
  }
  const auto seen = fakes[0].Requests();
  ASSERT_FALSE(seen.empty());
  // The first request seen is the 239-byte password, which went out padded to 240.
  EXPECT_EQ(RadiusAttribute(seen[0].bytes, 2).size(), 240u);
}

TEST_F(RadiusClient, SilentSlotIsTriedThenTheNextAndTurnsRotate) {
  auto& fakes = StartServers(2, "s");
  // Slot 1 uses up all its tries before slot 2 is asked, so each request here first spends 4 x 250
  // ms on silence.
  fakes[0].Silent();
  fakes[1].Answer(2);
  UseServers(fakes, "s");
  RadiusPacket reply;
  ASSERT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrAccepted);
  EXPECT_EQ(RadiusCurrentSlot(), 3) << "behind the slot that answered";
  EXPECT_EQ(LogLines(2),
            (std::vector<std::string>{"Radius Server 127.0.0.2", "Radius Server 127.0.0.3"}));
  ASSERT_TRUE(fakes[1].WaitFor(1));
  Settle();
  auto first = fakes[0].Requests();
  // Four tries per slot is the count in force after the fixture's reset.
  ASSERT_EQ(first.size(), 4u);
  for (const auto& r : first) EXPECT_EQ(r.bytes, first[0].bytes) << "every try sends the same";
  EXPECT_EQ(fakes[1].Requests()[0].bytes, first[0].bytes);
  // The seq numbers come from one counter shared by the fakes, so they can be compared across
  // servers.
  EXPECT_LT(first[3].seq, fakes[1].Requests()[0].seq);

  // From slot 3: slots 3 and 4 are empty, then slot 1 (silent) again before slot 2.
  const std::size_t answered = fakes[1].Count();
  ASSERT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrAccepted);
  EXPECT_EQ(RadiusCurrentSlot(), 3);
  ASSERT_TRUE(fakes[1].WaitFor(answered + 1));
  Settle();
  auto again = fakes[0].Requests();
  // Four tries from the first request and four from this one.
  ASSERT_EQ(again.size(), 8u);
  EXPECT_LT(again[7].seq, fakes[1].Requests()[answered].seq);
  EXPECT_TRUE(LogLines(1, 1).empty()) << "an unchanged file is not loaded again";
}

TEST_F(RadiusClient, NoServerAnswers) {
  auto& fakes = StartServers(2, "s");
  UseServers(fakes, "s");
  radclnt_testing::SetTimeoutMs(60);
  // The round starts at slot 2, passes the empty slots 3 and 4, ends with slot 1 and so comes back
  // to 2.
  radclnt_testing::SetCurrentSlot(2);
  const int descriptors = OpenDescriptors();
  RadiusPacket reply;
  EXPECT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrNoAnswer);
  EXPECT_EQ(RadiusCurrentSlot(), 2) << "each slot visited once";
  EXPECT_EQ(OpenDescriptors(), descriptors) << "the exchange's socket is closed";
  Settle();
  auto one = fakes[0].Requests(), two = fakes[1].Requests();
  ASSERT_EQ(one.size(), 4u);
  ASSERT_EQ(two.size(), 4u);
  EXPECT_LT(two[3].seq, one[0].seq) << "slot 2 first, then round to slot 1";

  // With a single try, each of the two servers gets one more datagram: 8 + 2 = 10.
  radclnt_testing::SetTries(1);
  EXPECT_EQ(RadiusChallengeRequest("bob", "", "c", "r", 1, reply), rrNoAnswer);
  Settle();
  EXPECT_EQ(fakes[0].Count() + fakes[1].Count(), 10u);
}

TEST_F(RadiusClient, ReplyCodesAndIdentifiers) {
  auto& fakes = StartServers(1, "s");
  UseServers(fakes, "s");
  // A long wait keeps a slow machine from starting a second try, which would blur which reply is
  // being judged.
  radclnt_testing::SetTimeoutMs(3000);
  const struct {
    std::uint8_t code;
    // Added by the fake to the request's identifier, modulo 256. The cases with 1 and 128 expect
    // acceptance, so the client must not insist on a matching identifier; the signature is what
    // ties a reply to its request.
    std::uint8_t identifierOffset;
    std::uint8_t result;
  } cases[] = {{2, 0, rrAccepted}, {2, 1, rrAccepted}, {2, 128, rrAccepted}, {3, 0, rrRefused},
               {11, 0, rrRefused}, {4, 5, rrRefused},  {255, 0, rrRefused}};
  for (const auto& c : cases) {
    fakes[0].Answer(c.code);
    fakes[0].SetIdentifierOffset(c.identifierOffset);
    RadiusPacket reply;
    EXPECT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), c.result) << int(c.code);
    // The reply is handed back even when the result is a refusal, so a caller can still read the
    // code.
    EXPECT_EQ(reply.Data[0], c.code);
    EXPECT_EQ(RadiusChallengeRequest("bob", "", "c", "r", 1, reply), c.result) << int(c.code);
  }
}

TEST_F(RadiusClient, ForgedRepliesAreIgnoredWithinTheSameWait) {
  auto& fakes = StartServers(1, "s");
  fakes[0].Answer(2);
  // Before the genuine reply the fake sends one signed with another secret, one with a wrong
  // Length and one cut to 19 bytes, then pauses 100 ms. The client must go on listening through
  // all of that.
  fakes[0].ForgeFirst(true, 100);
  UseServers(fakes, "s");
  radclnt_testing::SetTimeoutMs(3000);
  RadiusPacket reply;
  EXPECT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrAccepted);
  Settle();
  // A single request shows that a bad reply neither ends the wait nor triggers a resend.
  EXPECT_EQ(fakes[0].Count(), 1u) << "no second try";

  // Forged replies alone are no answer.
  auto& wrong = fakes[0];
  // Now the fake's last reply is signed with the wrong secret too, so none of its datagrams
  // verifies and the tries run out.
  wrong.SetSecret("other");
  radclnt_testing::SetTimeoutMs(100);
  EXPECT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrNoAnswer);
}

TEST_F(RadiusClient, EditedFileIsReloadedWithItsNewSecret) {
  auto& fakes = StartServers(2, "one");
  fakes[0].Answer(2);
  fakes[1].Answer(2);
  WriteConfig("[radius]\nservers=127.0.0.2\nsecret=one\n");
  RadiusPacket reply;
  // Slot 1 answers, so the current slot moves to 2. The new file fills slot 1 only, and the next
  // request has to go round the empty slots to reach it.
  ASSERT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrAccepted);
  EXPECT_EQ(LogLines(1), (std::vector<std::string>{"Radius Server 127.0.0.2"}));

  // This fake was created with secret "one" and must change along with the file, or its replies
  // would not verify.
  fakes[1].SetSecret("two");
  WriteConfig("[radius]\nservers=127.0.0.3\nsecret=two\n");
  ASSERT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrAccepted);
  EXPECT_EQ(LogLines(1), (std::vector<std::string>{"Radius Server 127.0.0.3"}));
  EXPECT_EQ(RadiusSecret(), "two");
  ASSERT_TRUE(fakes[1].WaitFor(1));
  const std::string req = fakes[1].Requests()[0].bytes;
  // "pw" is padded with 14 zero bytes to one block. Recovering it with "two" proves that the
  // request was hidden with the new secret.
  EXPECT_EQ(UnhideRadiusPassword(RadiusAttribute(req, 2), "two", req.substr(4, 16)),
            std::string("pw") + std::string(14, '\0'));
  EXPECT_EQ(fakes[0].Count(), 1u);
}

TEST_F(RadiusClient, IdentifierRisesPerExchangeAndWraps) {
  auto& fakes = StartServers(1, "s");
  fakes[0].Answer(2);
  UseServers(fakes, "s");
  radclnt_testing::SetTimeoutMs(3000);
  RadiusPacket reply;
  // Reads the identifier, byte 1, from the newest request the fake has recorded.
  auto lastSent = [&] {
    EXPECT_TRUE(fakes[0].WaitFor(fakes[0].Count()));
    return static_cast<std::uint8_t>(fakes[0].Requests().back().bytes[1]);
  };
  ASSERT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrAccepted);
  const std::uint8_t first = lastSent();
  ASSERT_EQ(RadiusChallengeRequest("bob", "", "c", "r", 1, reply), rrAccepted);
  EXPECT_EQ(lastSent(), static_cast<std::uint8_t>(first + 1));

  RemoveConfig();  // no server: nothing sent, the identifier rises all the same
  while (RadiusIdentifier() != 255) RadiusPasswordRequest("bob", "", "pw", reply);
  // The identifier now stands at 255, so the next exchange must go out with 0.
  UseServers(fakes, "s");
  ASSERT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrAccepted);
  EXPECT_EQ(lastSent(), 0) << "after 255 comes 0";
}

}  // namespace
}  // namespace v6tunnel

namespace v6tunnel {
namespace {

// Before the socket library is started no socket works: servers configured give no answer
// once their tries have run out, and nothing is sent.
TEST(RadiusClientWithoutSockets, EndsWithNoAnswer) {
  // A plain TEST is used because the fixture's SetUp would start the socket library. The fixture's
  // own tests release it again in TearDown.
  testing::TempDir dir;
  InitPlinMisc();
  // The program path outlives this test, so it is saved here and put back at the end.
  const ShortString saved = ProgramPath();
  config_testing::UseProgramPath(ShortString(dir / "radtest"));
  dir.Write("plindor.ini", "[radius]\nservers=127.0.0.2 127.0.0.3\nsecret=s\n");
  radclnt_testing::Reset();
  radclnt_testing::SetTimeoutMs(20);
  RadiusPacket reply;
  EXPECT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrNoAnswer);
  // Both servers were tried and the round came back to its starting slot.
  EXPECT_EQ(RadiusCurrentSlot(), 1);
  radclnt_testing::Reset();
  config_testing::UseProgramPath(saved);
}

}  // namespace
}  // namespace v6tunnel

namespace v6tunnel {
namespace {

class RadiusClientThreads : public testing::RadiusClientTest {};

// Several threads exchange at once: none waits for another's network wait, every request
// has an identifier of its own, and an answering server answers them all.
TEST_F(RadiusClientThreads, ExchangesRunSideBySide) {
  auto& fakes = StartServers(2, "s");
  UseServers(fakes, "s");
  fakes[1].Answer(rcAccessAccept);
  radclnt_testing::SetTimeoutMs(300);
  radclnt_testing::SetTries(2);  // 0.6 s on the silent first server, then the second answers
  const std::uint8_t before = RadiusIdentifier();
  constexpr int kThreads = 6;
  // Each thread writes only its own element, and the array is read after the joins, so no lock is
  // needed.
  std::uint8_t results[kThreads];
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&results, i] {
      RadiusPacket reply;
      // A finished exchange leaves the slot at 3. Setting it to 1 sends the thread to the silent
      // server first, which gives the exchanges waits that can overlap.
      radclnt_testing::SetCurrentSlot(1);
      results[i] = RadiusPasswordRequest("bob", "", "pw", reply);
    });
  for (auto& t : threads) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2000)) << "one after another would take 3.6 s";
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], rrAccepted) << i;
  EXPECT_EQ(RadiusIdentifier(), static_cast<std::uint8_t>(before + kThreads));
  std::set<std::uint8_t> ids;
  // Repeated tries of one exchange carry the same identifier, so the set counts exchanges, not
  // datagrams.
  for (const auto& r : fakes[1].Requests()) ids.insert(static_cast<std::uint8_t>(r.bytes[1]));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(RadiusClientThreads, AbandonEndsWaitsAtOnce) {
  auto& fakes = StartServers(1, "s");
  UseServers(fakes, "s");
  radclnt_testing::SetTimeoutMs(5000);  // 20 s for the whole exchange
  // Starts as accepted, so the check for rrNoAnswer can pass only if the request itself returned
  // that.
  std::uint8_t result = rrAccepted;
  std::thread waiter([&result] {
    RadiusPacket reply;
    result = RadiusPasswordRequest("bob", "", "pw", reply);
  });
  // Once the request has arrived, the waiter is in its exchange, and the abandon interrupts a real
  // wait instead of coming before it.
  ASSERT_TRUE(fakes[0].WaitFor(1));
  auto start = std::chrono::steady_clock::now();
  RadiusAbandon();
  // The join must come before result is read, since the other thread writes it.
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(result, rrNoAnswer);
  RadiusPacket reply;
  EXPECT_EQ(RadiusPasswordRequest("bob", "", "pw", reply), rrNoAnswer) << "later ones end at once";
  EXPECT_EQ(fakes[0].Count(), 1u) << "nothing more is sent";
  // The abandoned state lasts until this reset; without it later requests would keep ending with
  // no answer.
  radclnt_testing::Reset();
  EXPECT_EQ(RadiusWaiting(), 0);
}

}  // namespace
}  // namespace v6tunnel
