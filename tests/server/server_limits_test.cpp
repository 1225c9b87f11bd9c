// Hostile clients on loopback: connections that hold places without signing in, guessing
// from one address or against one name, and sign-ins that wait on an unreachable RADIUS
// server. Each attack is bounded in time and count.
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

namespace v6tunnel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(SignInGuard, CountsConnectionsPerAddressAndInAll) {
  TGuardLimits limits;
  limits.perSource = 2;
  limits.total = 3;
  TSignInGuard g(limits);
  const IPv4Value a = Loopback(1), b = Loopback(2);
  EXPECT_EQ(g.Open(a), TSignInGuard::Admit::Ok);
  EXPECT_EQ(g.Open(a), TSignInGuard::Admit::Ok);
  EXPECT_EQ(g.Open(a), TSignInGuard::Admit::PerSource);
  EXPECT_EQ(g.Open(b), TSignInGuard::Admit::Ok);
  EXPECT_EQ(g.Open(b), TSignInGuard::Admit::Total);
  EXPECT_EQ(g.Unauthenticated(), 3);
  g.Close(a);
  EXPECT_EQ(g.Open(b), TSignInGuard::Admit::Ok);
  EXPECT_EQ(g.Open(a), TSignInGuard::Admit::Total);
  g.Close(Loopback(9));  // never opened: no effect
  EXPECT_EQ(g.Unauthenticated(), 3);
}

TEST(SignInGuard, WaitsDoubleUpToTheCeilingAndAreForgotten) {
  TGuardLimits limits;
  limits.delayMs = 100;
  limits.delayMaxMs = 400;
  limits.forgetMs = 1000;
  TSignInGuard g(limits);
  const IPv4Value src = Loopback(1), other = Loopback(2);
  const auto t0 = Clock::now();
  Clock::time_point at;
  ASSERT_TRUE(g.Schedule(src, "alice", t0, at));
  EXPECT_EQ(at, t0) << "nothing known: checked at once";

  g.Failed(src, "alice", t0);
  struct Case {
    IPv4Value source;
    const char* user;
    std::chrono::milliseconds wait;
  } cases[] = {
      {src, "bob", 100ms},      // the address waits
      {other, "alice", 100ms},  // the name waits
      {other, "bob", 0ms},      // neither
      {src, "", 100ms},         // a malformed line still counts the address
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(g.Schedule(k.source, k.user, t0, at)) << k.user;
    EXPECT_EQ(at - t0, k.wait) << k.user;
  }
  // Failures two to four: waits of 200, 400 and 400 (the ceiling) queue behind each other.
  for (int i = 0; i < 3; ++i) g.Failed(src, "alice", t0);
  ASSERT_TRUE(g.Schedule(other, "alice", t0 + 700ms, at));
  EXPECT_EQ(at - t0, 1100ms);
  EXPECT_FALSE(g.Schedule(other, "alice", t0 + 699ms, at))
      << "more than the ceiling ahead: refused without a check";
  // Quiet for longer than the forget time after the last wait: forgotten.
  EXPECT_TRUE(g.Schedule(src, "alice", t0 + 2101ms, at));
  EXPECT_EQ(at, t0 + 2101ms);
  EXPECT_EQ(g.Records(), 0u);

  // A correct password clears the name, not the address.
  g.Failed(src, "carol", t0);
  g.Succeeded("carol");
  ASSERT_TRUE(g.Schedule(other, "carol", t0, at));
  EXPECT_EQ(at, t0);
  ASSERT_TRUE(g.Schedule(src, "dave", t0, at));
  EXPECT_EQ(at - t0, 100ms);
}

TEST(SignInGuard, RecordsAreBounded) {
  TGuardLimits limits;
  limits.maxRecords = 50;
  TSignInGuard g(limits);
  const auto t0 = Clock::now();
  for (int i = 0; i < 1000; ++i)
    g.Failed(Loopback(1), "user" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_LE(g.Records(), 51u);
}

TEST(ServerConfig, LimitSettings) {
  struct Case {
    std::map<std::string, std::string> ini;
    bool ok;
    int perSource = 0, total = 0, authWaits = 0;
    std::uint32_t delay = 0, delayMax = 0, forget = 0;
  } cases[] = {
      {{}, true, 8, 64, 32, 2000, 60000, 600000},
      {{{"max-sessions", "100"}}, true, 8, 25, 32, 2000, 60000, 600000},
      {{{"max-sessions", "2"}}, true, 8, 1, 32, 2000, 60000, 600000},
      {{{"max-per-source", "3"}, {"max-unauthenticated", "10"}, {"max-auth-waits", "4"}},
       true,
       3,
       10,
       4,
       2000,
       60000,
       600000},
      {{{"fail-delay", "1"}, {"fail-delay-max", "30"}, {"fail-forget", "60"}},
       true,
       8,
       64,
       32,
       1000,
       30000,
       60000},
      {{{"fail-delay", "10"}, {"fail-delay-max", "5"}}, true, 8, 64, 32, 10000, 10000, 600000},
      {{{"max-per-source", "0"}}, false},
      {{{"max-unauthenticated", "x"}}, false},
      {{{"fail-delay", "-1"}}, false},
      {{{"fail-forget", "0"}}, false},
      {{{"max-auth-waits", ""}}, false},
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
    EXPECT_EQ(c.maxUnauthenticated, k.total);
    EXPECT_EQ(c.maxAuthWaits, k.authWaits);
    EXPECT_EQ(c.failDelayMs, k.delay);
    EXPECT_EQ(c.failDelayMaxMs, k.delayMax);
    EXPECT_EQ(c.failForgetMs, k.forget);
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

TEST_F(ServerTest, ConnectionsSigningInHaveACapBelowTheSessionLimit) {
  config_.maxSessions = 10;
  config_.maxUnauthenticated = 3;
  StartServer();
  LineClient a(port_, Loopback(2)), b(port_, Loopback(3)), c(port_, Loopback(4));
  std::string challenge = a.Greeting();
  ASSERT_FALSE(challenge.empty());
  ASSERT_FALSE(b.Greeting().empty());
  ASSERT_FALSE(c.Greeting().empty());
  LineClient d(port_, Loopback(5));
  EXPECT_EQ(d.Read(), "-ERR too many sign-ins under way, try again later.");
  EXPECT_EQ(d.Read(), "<closed>");
  // One signs in: its place is free for the next.
  ASSERT_TRUE(a.Send(LineClient::SignInLine("alice", "secret", challenge)));
  EXPECT_EQ(a.Read().rfind("+OK ", 0), 0u);
  EXPECT_EQ(server_->UnauthenticatedCount(), 2);
  LineClient e(port_, Loopback(5));
  EXPECT_FALSE(e.Greeting().empty());
  EXPECT_TRUE(HasLine(LogLines(), "limit of connections signing in reached"));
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
        } else if (reply == "-ERR too many failed sign-ins, try again later.") {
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
  // Once the waits are over the user signs in; a wait within the ceiling is waited, not refused.
  // Each guesser's last attempt may have been scheduled while the others were, and each of
  // their failures pushed the name's next turn up to a ceiling further on.
  std::this_thread::sleep_for(sources.size() * 400ms + 200ms);
  LineClient alice(port_, Loopback(2));
  const std::string reply = alice.SignIn("alice", "secret");
  EXPECT_EQ(reply.rfind("+OK ", 0), 0u) << reply;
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
