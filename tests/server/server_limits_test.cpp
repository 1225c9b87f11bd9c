// Hostile clients on loopback: connections that hold places without signing in, guessing
// from one address or against one name, and sign-ins that wait on an unreachable RADIUS
// server. Each attack is bounded in time and count.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>

#include "auth/authrad.h"
#include "auth/radclnt.h"
#include "platform/sockets.h"
#include "server/server_config.h"
#include "server/server_fixture.h"
#include "server/sign_in_guard.h"
#include "server/sign_in_slots.h"

namespace v6tunnel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(SignInSlots, LimitsPerAddressPerNetworkAndInAll) {
  TSlotLimits limits;
  limits.perSource = 2;
  limits.perNetwork = 3;
  limits.total = 4;
  TSignInSlots slots(limits);
  const auto t0 = Clock::now();
  const IPv4Value a = Loopback(1), b = Loopback(2), c = Loopback(3);
  const IPv4Value far = 0x0000017F | (1u << 24);  // 127.1.0.1, another /24
  std::uint64_t evicted = 0;
  struct Case {
    std::uint64_t id;
    IPv4Value source;
    TSignInSlots::Admit admit;
  } cases[] = {
      {1, a, TSignInSlots::Admit::Ok},         {2, a, TSignInSlots::Admit::Ok},
      {3, a, TSignInSlots::Admit::PerSource},  {4, b, TSignInSlots::Admit::Ok},
      {5, c, TSignInSlots::Admit::PerNetwork}, {6, far, TSignInSlots::Admit::Ok},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(slots.Open(k.id, k.source, t0 + std::chrono::milliseconds(k.id), evicted), k.admit)
        << k.id;
    EXPECT_EQ(evicted, 0u) << k.id;
  }
  EXPECT_EQ(slots.Count(), 4);
  // Full: the longest idle of the most crowded /24 (127.0.0.0/24, three) gives way.
  slots.Busy(1);
  const IPv4Value far2 = 0x0000017F | (2u << 24);
  EXPECT_EQ(slots.Open(7, far2, t0 + 7ms, evicted), TSignInSlots::Admit::Ok);
  EXPECT_EQ(evicted, 2u) << "1 has a sign-in under way";
  EXPECT_EQ(slots.Count(), 4);
  // Now both /24s hold two; a busy connection never gives way, nor an empty place twice.
  slots.Busy(4);
  slots.Busy(6);
  slots.Busy(7);
  EXPECT_EQ(slots.Open(8, far2, t0 + 8ms, evicted), TSignInSlots::Admit::Total);
  EXPECT_EQ(evicted, 0u);
  // Idle again after a refusal: with no idle one in the most crowded /24, the next /24's goes.
  slots.Idle(4, t0 + 10ms);
  EXPECT_EQ(slots.Open(9, far, t0 + 11ms, evicted), TSignInSlots::Admit::Ok);
  EXPECT_EQ(evicted, 4u);
  slots.Close(1);
  slots.Close(42);  // unknown: no effect
  EXPECT_EQ(slots.Count(), 3);
  EXPECT_EQ(slots.Open(10, a, t0 + 12ms, evicted), TSignInSlots::Admit::Ok);
}

TEST(SignInGuard, WaitsAreBoundedAndNeverAddUp) {
  TGuardLimits limits;
  limits.delayMs = 100;
  limits.delayMaxMs = 3200;
  limits.sharedMaxMs = 400;
  limits.holdMaxMs = 1000;
  limits.forgetMs = 10000;
  TSignInGuard g(limits);
  const IPv4Value src = Loopback(1), src2 = Loopback(3), other = Loopback(2);
  const auto t0 = Clock::now();
  EXPECT_FALSE(g.Schedule(src, "alice", t0).refused);
  EXPECT_EQ(g.Schedule(src, "alice", t0).at, t0) << "nothing known: checked at once";

  // 16 wrong guesses judged at one instant from two addresses.
  for (int i = 0; i < 8; ++i) g.Failed(src, "alice", t0);
  for (int i = 0; i < 8; ++i) g.Failed(src2, "alice", t0);
  struct Case {
    const char* what;
    IPv4Value source;
    const char* user;
    bool refused;
    std::chrono::milliseconds wait;  // the turn, or the wait a refusal names (rounded up)
  } cases[] = {
      {"the owner from elsewhere waits the name's ceiling", other, "alice", false, 400ms},
      {"another name from a guessing address waits its ceiling", src, "bob", false, 400ms},
      {"neither", other, "bob", false, 0ms},
      {"a malformed line counts the address", src, "", false, 400ms},
      {"the guesser on the name is told at once", src, "alice", true, 4000ms},
  };
  for (const auto& k : cases) {
    TSignInGuard fresh(limits);
    for (int i = 0; i < 8; ++i) fresh.Failed(src, "alice", t0);
    for (int i = 0; i < 8; ++i) fresh.Failed(src2, "alice", t0);
    const TSignInGuard::Turn turn = fresh.Schedule(k.source, k.user, t0);
    EXPECT_EQ(turn.refused, k.refused) << k.what;
    if (k.refused) {
      EXPECT_EQ(turn.seconds * 1000ms, k.wait) << k.what;
    } else {
      EXPECT_EQ(turn.at - t0, k.wait) << k.what;
    }
  }
  // Quiet for longer than the forget time after the last wait: forgotten.
  EXPECT_EQ(g.Schedule(src, "alice", t0 + 13201ms).at, t0 + 13201ms);
  EXPECT_EQ(g.Schedule(src2, "alice", t0 + 13201ms).at, t0 + 13201ms);
  EXPECT_EQ(g.Records(), 0u);

  // A correct password clears the name and its pair, not the address.
  g.Failed(src, "carol", t0);
  g.Succeeded(src, "carol");
  EXPECT_EQ(g.Schedule(other, "carol", t0).at, t0);
  EXPECT_EQ(g.Schedule(src, "dave", t0).at - t0, 100ms);
}

TEST(SignInGuard, ANameUnderAttackLetsOneAttemptThroughPerWait) {
  TGuardLimits limits;
  limits.delayMs = 100;
  limits.delayMaxMs = 3200;
  limits.sharedMaxMs = 200;
  limits.holdMaxMs = 500;
  TSignInGuard g(limits);
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) g.Failed(Loopback(1), "alice", t0);
  // 50 addresses try at once: turns 200 ms apart while they fit in the hold, the rest told.
  std::vector<std::chrono::milliseconds> held;
  int told = 0;
  for (int i = 0; i < 50; ++i) {
    TSignInGuard::Turn turn = g.Schedule(Loopback(10 + i), "alice", t0);
    if (turn.refused) {
      ++told;
      EXPECT_LE(turn.seconds, 1);
    } else {
      held.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(turn.at - t0));
    }
  }
  EXPECT_EQ(held, (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
  EXPECT_EQ(told, 48);
}

TEST(SignInGuard, RecordsAreBounded) {
  TGuardLimits limits;
  limits.maxRecords = 50;
  TSignInGuard g(limits);
  const auto t0 = Clock::now();
  for (int i = 0; i < 1000; ++i)
    g.Failed(Loopback(1), "user" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_LE(g.Records(), 52u);
}

TEST(ServerConfig, LimitSettings) {
  struct Case {
    std::map<std::string, std::string> ini;
    bool ok;
    int perSource = 0, perNetwork = 0, total = 0, authWaits = 0;
    std::uint32_t delay = 0, delayMax = 0, delayName = 0, forget = 0, signIn = 0, queue = 0;
  } cases[] = {
      {{}, true, 8, 32, 256, 256, 2000, 60000, 4000, 600000, 10000, 5000},
      {{{"max-sessions", "100"}}, true, 8, 32, 100, 100, 2000, 60000, 4000, 600000, 10000, 5000},
      {{{"max-sessions", "40000"}},
       true,
       8,
       32,
       4096,
       4096,
       2000,
       60000,
       4000,
       600000,
       10000,
       5000},
      {{{"max-per-source", "3"},
        {"max-per-network", "5"},
        {"max-unauthenticated", "10"},
        {"max-auth-waits", "4"},
        {"sign-in-timeout", "3"},
        {"auth-queue", "2"}},
       true,
       3,
       5,
       10,
       4,
       2000,
       60000,
       4000,
       600000,
       3000,
       2000},
      {{{"fail-delay", "1"},
        {"fail-delay-max", "30"},
        {"fail-delay-name", "3"},
        {"fail-forget", "60"}},
       true,
       8,
       32,
       256,
       256,
       1000,
       30000,
       3000,
       60000,
       10000,
       5000},
      {{{"fail-delay", "10"}, {"fail-delay-max", "5"}},
       true,
       8,
       32,
       256,
       256,
       10000,
       10000,
       10000,
       600000,
       10000,
       5000},
      {{{"fail-delay-name", "100"}, {"fail-delay-max", "20"}},
       true,
       8,
       32,
       256,
       256,
       2000,
       20000,
       20000,
       600000,
       10000,
       5000},
      {{{"max-per-source", "0"}}, false},
      {{{"max-per-network", "0"}}, false},
      {{{"max-unauthenticated", "x"}}, false},
      {{{"sign-in-timeout", "0"}}, false},
      {{{"fail-delay", "-1"}}, false},
      {{{"fail-delay-name", "y"}}, false},
      {{{"fail-forget", "0"}}, false},
      {{{"max-auth-waits", ""}}, false},
      {{{"auth-queue", "0"}}, false},
      {{{"user", "bad user"}}, false},
  };
  for (const auto& k : cases) {
    TServerConfig c;
    std::string error;
    auto reader = [&](const char* key, const char* fallback) {
      auto it = k.ini.find(key);
      return it == k.ini.end() ? std::string(fallback) : it->second;
    };
    ASSERT_EQ(ParseServerConfig(reader, c, error), k.ok) << error;
    if (!k.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(c.maxPerSource, k.perSource);
    EXPECT_EQ(c.maxPerNetwork, k.perNetwork);
    EXPECT_EQ(c.maxUnauthenticated, k.total);
    EXPECT_EQ(c.maxAuthWaits, k.authWaits);
    EXPECT_EQ(c.failDelayMs, k.delay);
    EXPECT_EQ(c.failDelayMaxMs, k.delayMax);
    EXPECT_EQ(c.failDelayNameMs, k.delayName);
    EXPECT_EQ(c.failForgetMs, k.forget);
    EXPECT_EQ(c.signInTimeoutMs, k.signIn);
    EXPECT_EQ(c.authQueueMs, k.queue);
  }
}

TEST_F(ServerTest, OneAddressHoldsAtMostItsShareOfPlaces) {
  config_.maxPerSource = 3;
  StartServer();
  std::vector<std::unique_ptr<LineClient>> held;
  std::string challenge;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<LineClient>(port_));
    std::string c = held.back()->Greeting();
    ASSERT_FALSE(c.empty()) << i;
    if (i == 0) challenge = c;
  }
  // A host reconnecting in a loop gets one clear line and the door each time.
  for (int i = 0; i < 20; ++i) {
    LineClient extra(port_);
    EXPECT_EQ(extra.Read(), "-ERR too many connections from your address, try again later.");
    EXPECT_EQ(extra.Read(), "<closed>");
  }
  LineClient other(port_, Loopback(2));
  EXPECT_EQ(other.SignIn("bob", "hunter2").rfind("+OK ", 0), 0u) << "another address gets in";
  // Signed in, a connection no longer counts against its address.
  ASSERT_TRUE(held[0]->Send(LineClient::SignInLine("alice", "secret", challenge)));
  EXPECT_EQ(held[0]->Read().rfind("+OK ", 0), 0u);
  LineClient again(port_);
  EXPECT_FALSE(again.Greeting().empty());
  EXPECT_TRUE(HasLine(LogLines(), "limit of connections signing in per address reached"));
}

TEST_F(ServerTest, WhenAllPlacesAreTakenTheLongestIdleGivesWay) {
  config_.maxSessions = 10;
  config_.maxUnauthenticated = 3;
  StartServer();
  LineClient a(port_, Loopback(2)), b(port_, Loopback(3)), c(port_, Loopback(4));
  ASSERT_FALSE(a.Greeting().empty());
  const std::string challenge = b.Greeting();
  ASSERT_FALSE(challenge.empty());
  ASSERT_FALSE(c.Greeting().empty());
  LineClient d(port_, Loopback(5));
  EXPECT_FALSE(d.Greeting().empty()) << "the newcomer gets a place";
  EXPECT_EQ(a.Read(), "-ERR too many sign-ins under way, try again later.");
  EXPECT_EQ(a.Read(), "<closed>");
  EXPECT_EQ(server_->UnauthenticatedCount(), 3);
  // One signs in: its place is free for the next, and nobody gives way.
  ASSERT_TRUE(b.Send(LineClient::SignInLine("alice", "secret", challenge)));
  EXPECT_EQ(b.Read().rfind("+OK ", 0), 0u);
  EXPECT_EQ(server_->UnauthenticatedCount(), 2);
  LineClient e(port_, Loopback(6));
  EXPECT_FALSE(e.Greeting().empty());
  EXPECT_TRUE(c.Send("quit"));
  EXPECT_EQ(c.Read(), "+OK bye");
  EXPECT_TRUE(HasLine(LogLines(), "idle longest in the most crowded /24, dropped"));
}

TEST_F(ServerTest, AConnectionNotSignedInMustSendItsLineSoon) {
  config_.signInTimeoutMs = 300;
  StartServer();
  struct Case {
    const char* what;
    bool refusedFirst;  // a wrong sign-in first, then silence
  } cases[] = {{"silent after the greeting", false}, {"silent after a refusal", true}};
  for (const auto& k : cases) {
    LineClient c(port_);
    const std::string challenge = c.Greeting();
    ASSERT_FALSE(challenge.empty());
    if (k.refusedFirst) {
      c.Send(LineClient::SignInLine("alice", "wrong", challenge));
      EXPECT_EQ(c.Read(), "-ERR sign-in refused.") << k.what;
    }
    const auto start = Clock::now();
    EXPECT_EQ(c.Read(), "-ERR timed out.") << k.what;
    EXPECT_EQ(c.Read(), "<closed>") << k.what;
    EXPECT_LT(Clock::now() - start, 2s) << k.what;
  }
  EXPECT_TRUE(HasLine(LogLines(), "sent no line within the sign-in time-out"));
  // Signed in, the keep-alive period applies instead.
  LineClient ok(port_, Loopback(2));
  EXPECT_EQ(ok.SignIn("bob", "hunter2").rfind("+OK ", 0), 0u);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(ok.Send("PING"));
  EXPECT_EQ(ok.Read(), "+OK");
}

// Guessers loop for `seconds`: connect from their address, send a wrong sign-in for `user`,
// read the answer. Counts the answers that came from a real check of the password.
struct GuessCount {
  int judged = 0, refusedUnchecked = 0, other = 0;
};

GuessCount Guess(std::uint16_t port, const std::vector<std::uint32_t>& sources,
                 const std::string& user, std::chrono::milliseconds duration) {
  std::atomic<int> judged{0}, unchecked{0}, other{0};
  auto end = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (std::uint32_t source : sources)
    threads.emplace_back([&, source] {
      while (Clock::now() < end) {
        LineClient c(port, source);
        std::string reply = c.SignIn(user, "guess");
        if (reply == "-ERR sign-in refused.") {
          ++judged;
        } else if (reply.rfind("-ERR too many failed sign-ins, try again in ", 0) == 0) {
          ++unchecked;
          std::this_thread::sleep_for(10ms);
        } else {
          ++other;
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  for (auto& t : threads) t.join();
  return {judged.load(), unchecked.load(), other.load()};
}

TEST_F(ServerTest, GuessingFromOneAddressSlowsToOneGuessPerLongestWait) {
  config_.failDelayMs = 50;
  config_.failDelayMaxMs = 400;
  StartServer();
  // Without the growing wait 8 connections make 8 guesses per 50 ms: about 240 in 1.5 s.
  GuessCount n = Guess(port_, std::vector<std::uint32_t>(8, Loopback(1)), "alice", 1500ms);
  // The first burst of 8, then about one per 400 ms.
  EXPECT_LE(n.judged, 8 + 6) << "unchecked " << n.refusedUnchecked << " other " << n.other;
  EXPECT_GT(n.refusedUnchecked, 0);
  // Another address and another name are not slowed.
  LineClient bob(port_, Loopback(2));
  auto start = Clock::now();
  EXPECT_EQ(bob.SignIn("bob", "hunter2").rfind("+OK ", 0), 0u);
  EXPECT_LT(Clock::now() - start, 300ms);
  EXPECT_TRUE(HasLine(LogLines(), "refused unchecked: too many failed sign-ins"));
}

TEST_F(ServerTest, GuessingOneNameFromManyAddressesIsSlowedAsWell) {
  config_.failDelayMs = 50;
  config_.failDelayMaxMs = 400;
  StartServer();
  std::vector<std::uint32_t> sources;
  for (int i = 10; i < 18; ++i) sources.push_back(Loopback(i));
  GuessCount n = Guess(port_, sources, "alice", 1500ms);
  EXPECT_LE(n.judged, 8 + 6) << "unchecked " << n.refusedUnchecked << " other " << n.other;
  // The name's wait stays short and is never summed: the owner signs in from elsewhere soon,
  // held behind the guessers' last turns or told the second to try again in, as clients retry.
  const auto start = Clock::now();
  std::string reply;
  for (int i = 0; i < 3 && reply.rfind("+OK ", 0) != 0; ++i) {
    LineClient alice(port_, Loopback(2));
    reply = alice.SignIn("alice", "secret");
    if (reply.rfind("-ERR too many failed sign-ins, try again in ", 0) == 0)
      std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(reply.rfind("+OK ", 0), 0u) << reply;
  EXPECT_LT(Clock::now() - start, 4s);
}

// Wrong guesses for one name sent all at once from a few addresses, with the program's own
// delays: every reply comes within 20 s of its line, and the owner's right password from a
// clean address signs in soon after.
TEST_F(ServerTest, GuessesAtOnceDoNotLockTheOwnerOut) {
  config_.failDelayMs = 2000;
  config_.failDelayMaxMs = 60000;
  config_.failDelayNameMs = 4000;
  config_.maxPerNetwork = 100;  // every address of the test is in 127.0.0.0/24
  for (int guesses : {16, 64}) {
    StartServer();
    const int addresses = guesses / 8;
    std::atomic<int> late{0}, judged{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < guesses; ++i)
      threads.emplace_back([&, i] {
        LineClient c(port_, Loopback(10 + i % addresses));
        c.SetReadTimeout(30000);
        const std::string challenge = c.Greeting();
        const auto sent = Clock::now();
        c.Send(LineClient::SignInLine("alice", "guess", challenge));
        const std::string reply = c.Read();
        if (reply == "-ERR sign-in refused.") ++judged;
        if (Clock::now() - sent > 20s || reply.rfind("-ERR ", 0) != 0) ++late;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(late.load(), 0) << guesses;
    EXPECT_GT(judged.load(), 0) << guesses;
    LineClient alice(port_, Loopback(2));
    const auto start = Clock::now();
    alice.SetReadTimeout(30000);
    const std::string reply = alice.SignIn("alice", "secret");
    EXPECT_EQ(reply.rfind("+OK ", 0), 0u) << guesses << ": " << reply;
    EXPECT_LT(Clock::now() - start, 12s) << guesses;
    StopServer();
  }
}

// Idle connections from many addresses, reopened as soon as they are dropped, while a user on
// a /24 of its own signs in again and again: each sign-in gets a place within 2 s.
TEST_F(ServerTest, IdleConnectionsCannotHoldEveryPlace) {
  config_.maxUnauthenticated = 256;
  for (int addresses : {8, 64, 256}) {
    StartServer();
    std::atomic<bool> done{false};
    std::atomic<int> held{0};
    std::thread attacker([&] {
      // Eight connections per address, the addresses eight to a /24 (127.0.x.1-8).
      struct Slot {
        std::uint32_t source;
        int fd = -1;
        Clock::time_point again{};
      };
      std::vector<Slot> slots;
      for (int a = 0; a < addresses; ++a)
        for (int k = 0; k < 8; ++k)
          slots.push_back(
              {0x7Fu | (std::uint32_t(a / 8) << 16) | (std::uint32_t(a % 8 + 1) << 24)});
      const auto end = Clock::now() + 60s;  // bounded, whatever happens
      while (!done.load() && Clock::now() < end) {
        int open = 0;
        for (Slot& sl : slots) {
          if (sl.fd < 0 && Clock::now() >= sl.again) {
            sl.fd = platform::SocketOpen(2, 1, 0);
            if (sl.fd >= 0 && (platform::SocketBind(sl.fd, sl.source, 0) < 0 ||
                               platform::SocketConnect(sl.fd, Loopback(1), htons(port_)) < 0)) {
              platform::SocketClose(sl.fd);
              sl.fd = -1;
            }
          }
          if (sl.fd < 0) continue;
          char buf[256];
          long n = recv(sl.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN)) {
            platform::SocketClose(sl.fd);
            sl.fd = -1;
            sl.again = Clock::now() + 50ms;
          } else {
            ++open;
          }
        }
        held.store(open);
        std::this_thread::sleep_for(5ms);
      }
      for (Slot& sl : slots)
        if (sl.fd >= 0) platform::SocketClose(sl.fd);
    });
    ASSERT_TRUE(WaitFor([&] {
      return server_->UnauthenticatedCount() >= std::min(256, addresses * 4);
    })) << addresses;
    int ok = 0;
    Clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
      LineClient bob(port_, 0x0000647F | (1u << 24));  // 127.100.0.1
      const auto start = Clock::now();
      const std::string reply = bob.SignIn("bob", "hunter2");
      slowest = std::max(slowest, Clock::now() - start);
      if (reply.rfind("+OK ", 0) == 0 && Clock::now() - start < 2s) ++ok;
      bob.Send("quit");
    }
    done.store(true);
    attacker.join();
    EXPECT_EQ(ok, 20) << addresses << " addresses; slowest "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                      << " ms; held " << held.load();
    StopServer();
  }
}

// A RADIUS server that never answers, and the server signing in through the RADIUS method.
class RadiusServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    silent_ = platform::SocketOpen(2, 2, 0);
    ASSERT_GE(silent_, 0);
    ASSERT_EQ(platform::SocketBind(silent_, Loopback(1), 0), 0);
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    platform::SocketLocalName(silent_, &addr, &port);
    std::ofstream(dir_ + "/plindor.ini") << "[radius]\r\nservers=127.0.0.1\r\nsecret=s3\r\n";
    radclnt_testing::Reset();
    radclnt_testing::SetPort(static_cast<std::uint16_t>((port >> 8) | (port << 8)));
    method_ = &radius_;
    concurrent_ = true;
    abandon_ = [] { RadiusAbandon(); };
  }
  void TearDown() override {
    ServerTest::TearDown();
    radclnt_testing::Reset();
    if (silent_ >= 0) platform::SocketClose(silent_);
  }
  // Starts a sign-in on a thread of its own; the future gives the reply and its time.
  std::future<std::pair<std::string, Clock::duration>> SignInLater(const std::string& user) {
    return std::async(std::launch::async, [this, user] {
      auto start = Clock::now();
      LineClient c(port_);
      std::string reply = c.SignIn(user, "pw");
      return std::make_pair(reply, Clock::now() - start);
    });
  }
  TAuthRad radius_;
  int silent_ = -1;
};

TEST_F(RadiusServerTest, SignInsDoNotQueueBehindEachOther) {
  radclnt_testing::SetTimeoutMs(500);
  radclnt_testing::SetTries(2);  // one second per exchange
  StartServer();
  auto start = Clock::now();
  std::vector<std::future<std::pair<std::string, Clock::duration>>> f;
  for (const char* user : {"alice", "bob", "carol"}) f.push_back(SignInLater(user));
  for (auto& r : f) {
    auto [reply, took] = r.get();
    EXPECT_EQ(reply, "-ERR authentication unavailable, try later.");
    EXPECT_LT(took, 2500ms) << "in a queue the third would wait three exchanges";
  }
  EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST_F(RadiusServerTest, ExcessSignInsAreToldAtOnce) {
  config_.maxAuthWaits = 2;
  radclnt_testing::SetTimeoutMs(1000);
  StartServer();
  auto a = SignInLater("alice");
  auto b = SignInLater("bob");
  ASSERT_TRUE(WaitFor([&] { return server_->AuthWaiting() == 2; }));
  auto start = Clock::now();
  LineClient c(port_);
  EXPECT_EQ(c.SignIn("carol", "pw"), "-ERR authentication busy, try again later.");
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_TRUE(HasLine(LogLines(), "too many sign-ins waiting for the authentication method"));
  StopServer();
  EXPECT_EQ(a.get().first, "<closed>");
  EXPECT_EQ(b.get().first, "<closed>");
}

TEST_F(RadiusServerTest, SignInsAreToldBusyWhenTheQueueWaitsTooLong) {
  concurrent_ = false;  // one worker: the second sign-in waits in line behind the first
  config_.authQueueMs = 300;
  radclnt_testing::SetTimeoutMs(1500);
  radclnt_testing::SetTries(1);
  StartServer();
  auto a = SignInLater("alice");
  ASSERT_TRUE(WaitFor([&] { return server_->AuthWaiting() == 1; }));
  auto b = SignInLater("bob");
  ASSERT_TRUE(WaitFor([&] { return server_->AuthWaiting() == 2; }));
  std::this_thread::sleep_for(500ms);  // bob has waited in line longer than the queue allows
  auto start = Clock::now();
  LineClient c(port_);
  EXPECT_EQ(c.SignIn("carol", "pw"), "-ERR authentication busy, try again later.");
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(a.get().first, "-ERR authentication unavailable, try later.");
  EXPECT_EQ(b.get().first, "-ERR authentication unavailable, try later.");
}

TEST_F(ServerTest, QuickSignInsSideBySideAreNeverToldBusy) {
  constexpr int kClients = 64, kRounds = 15;
  {
    std::ofstream users(dir_ + "/access.inf", std::ios::app);
    for (int i = 0; i < kClients; ++i) users << "user" << i << " pw" << i << "\r\n";
  }
  config_.maxPerNetwork = kClients;
  config_.maxPerSource = kClients;
  StartServer();
  std::atomic<int> busy{0}, ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        LineClient c(port_, Loopback(10 + i % 8));
        const std::string reply = c.SignIn("user" + std::to_string(i), "pw" + std::to_string(i));
        if (reply.rfind("+OK ", 0) == 0) ++ok;
        if (reply == "-ERR authentication busy, try again later.") ++busy;
        c.Send("quit");
        c.Read();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(ok.load(), kClients * kRounds);
}

TEST_F(RadiusServerTest, StopAbandonsWaitsOnRadius) {
  // The program's own times: 4 tries of 5 s, 20 s per exchange.
  StartServer();
  std::vector<std::future<std::pair<std::string, Clock::duration>>> f;
  for (const char* user : {"alice", "bob", "carol"}) f.push_back(SignInLater(user));
  ASSERT_TRUE(WaitFor([&] { return server_->AuthWaiting() == 3; }));
  auto start = Clock::now();
  StopServer();
  EXPECT_LT(Clock::now() - start, 2s);
  for (auto& r : f) EXPECT_EQ(r.get().first, "<closed>");
}

}  // namespace
}  // namespace v6tunnel::testing
