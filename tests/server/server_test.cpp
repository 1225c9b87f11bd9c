// The server over loopback against a client that speaks the protocol by hand.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>

#include "server/server_fixture.h"
#include "util/strstuff.h"

namespace v6tunnel::testing {
namespace {

// The stack is checked right after the sign-in reply with no waiting, so the tunnel must be
// complete before +OK goes out. Removal is looser: the client may see the connection close a
// moment before the interface is gone, which is why the last check polls.
TEST_F(ServerTest, SignInBuildsTheServersEndAndQuitRemovesIt) {
  StartServer();
  LineClient c(port_);
  ASSERT_TRUE(c.connected());
  std::string challenge = c.Greeting();
  EXPECT_EQ(challenge.size(), 32u);
  ASSERT_TRUE(c.Send(LineClient::SignInLine("alice", "secret", challenge)));
  auto reply = Words(c.Read());
  ASSERT_EQ(reply.size(), 5u);
  EXPECT_EQ(reply[0], "+OK");
  EXPECT_EQ(reply[1], "127.0.0.1");  // the client as the server sees it
  EXPECT_EQ(reply[2], "127.0.0.1");  // the server's own end
  // rfind with position 0 can only match at the very start, so this is a prefix test; the same
  // form is used on replies all through these tests.
  EXPECT_EQ(reply[3].rfind("FD00:6:7:", 0), 0u) << reply[3];
  EXPECT_EQ(reply[4].rfind("FD00:6:7:", 0), 0u) << reply[4];

  // The server's end: local = server addresses, remote = client's; no route.
  auto calls = stack_.Calls();
  ASSERT_EQ(TunnelInterfaces(), 1u);
  // Without this flag the address checks below would pass unnoticed if no SetInterfaceIp6 call was
  // made at all.
  bool ip6 = false;
  for (auto& call : calls) {
    EXPECT_NE(call.op, StackOp::IPv6AddRoute) << "the server's end has no default route";
    if (call.op == StackOp::SetInterfaceIp6) {
      ip6 = true;
      // A /126 leaves two host bits, and & 3 keeps just those: a last byte of 0x05 lies in the
      // block that begins at 4 and gives 1, the server's end, while 0x06 gives 2.
      EXPECT_EQ(call.addresses[0][15] & 3, 1);  // server end ::1 of its /126
      EXPECT_EQ(call.addresses[1][15] & 3, 2);  // client end ::2
    }
  }
  EXPECT_TRUE(ip6);

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("PING"));
    EXPECT_EQ(c.Read(), "+OK");
  }
  ASSERT_TRUE(c.Send("quit"));
  EXPECT_EQ(Words(c.Read())[0], "+OK");
  EXPECT_EQ(c.Read(), "<closed>");
  EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; }));
}

// A refused sign-in leaves no tunnel but keeps the connection, so each case still has to get its
// answer to quit.
TEST_F(ServerTest, RefusedSignIns) {
  struct Case {
    const char* what;
    std::string user, password;
  } cases[] = {
      {"wrong password", "alice", "wrong"},
      {"unknown user", "mallory", "secret"},
      // The database digests the lowercased stored password: a client that hashes the
      // password with capitals as typed is refused.
      {"password with capitals", "alice", "Secret"},
  };
  StartServer();
  for (const auto& k : cases) {
    LineClient c(port_);
    // The clock starts before the greeting is read, and only a lower bound is checked, so a slow
    // machine cannot fail the test.
    auto start = std::chrono::steady_clock::now();
    std::string reply = c.SignIn(k.user, k.password);
    EXPECT_EQ(reply.rfind("-ERR", 0), 0u) << k.what << ": " << reply;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50))
        << k.what << ": a refusal costs the fail delay";
    // The client's tear-down says quit; the session answers and ends.
    ASSERT_TRUE(c.Send("quit"));
    EXPECT_EQ(Words(c.Read())[0], "+OK") << k.what;
    EXPECT_EQ(TunnelInterfaces(), 0u) << k.what;
  }
  // The user name is matched ignoring case; the answer is the same pair as for alice.
  LineClient a(port_), b(port_);
  std::string first = a.SignIn("alice", "secret");
  // The first session quits before the second signs in, so the equal pair comes from the user's
  // name and not from taking over a live session.
  a.Send("quit");
  a.Read();
  std::string second = b.SignIn("ALICE", "secret");
  EXPECT_EQ(second.rfind("+OK", 0), 0u) << second;
  EXPECT_EQ(Words(first)[3], Words(second)[3]) << "one pair per user, stable across sessions";
}

TEST_F(ServerTest, LinesThatDropTheSession) {
  // The bytes go out raw, so each case decides for itself whether its line ends. The 300
  // characters without an end must be refused on length alone, and the sign-in with an extra word
  // carries a response of the usual 34 characters, which leaves the extra word as its fault.
  struct Case {
    const char* what;
    bool signIn;
    std::string bytes;
  } cases[] = {
      {"over-long line", false, std::string(300, 'x') + "\r\n"},
      {"over-long line without an end", false, std::string(300, 'x')},
      {"malformed sign-in", false, "tunnel alice 00 host\r\n"},
      {"sign-in with an extra word", false,
       "tunnel alice 5A0123456789ABCDEF0123456789ABCDEF host more\r\n"},
      {"PING before the sign-in", false, "PING\r\n"},
      {"unknown command", true, "HELLO\r\n"},
      {"second sign-in", true, LineClient::SignInLine("alice", "secret", "x") + "\r\n"},
  };
  StartServer();
  for (const auto& k : cases) {
    LineClient c(port_);
    if (k.signIn) {
      ASSERT_EQ(c.SignIn("alice", "secret").rfind("+OK ", 0), 0u) << k.what;
    } else {
      // The greeting has to be read here, otherwise the next Read() would return it in place of
      // the refusal. SignIn() has already consumed it in the other branch.
      ASSERT_FALSE(c.Greeting().empty());
    }
    ASSERT_TRUE(c.SendRaw(k.bytes));
    EXPECT_EQ(c.Read().rfind("-ERR", 0), 0u) << k.what;
    EXPECT_EQ(c.Read(), "<closed>") << k.what;
    // For the cases that signed in, this waits until the tunnel is gone, so that the next case
    // starts from none.
    EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; })) << k.what;
  }
}

TEST_F(ServerTest, SilentClientIsDroppedAndItsTunnelRemoved) {
  config_.keepAliveMs = 100;
  StartServer();
  LineClient c(port_);
  ASSERT_EQ(c.SignIn("bob", "hunter2").rfind("+OK ", 0), 0u);
  // Keep-alives inside the period hold the session.
  for (int i = 0; i < 5; ++i) {
    // Five pauses of 60 ms come to 300 ms, three times the period, while each one stays below it.
    // The session lasts only if every PING starts the silence afresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(c.Send("PING"));
    ASSERT_EQ(c.Read(), "+OK");
  }
  EXPECT_EQ(TunnelInterfaces(), 1u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Read(), "-ERR timed out.");
  // Two and a half periods of silence at the least: one missed keep-alive must not be enough to
  // lose the tunnel.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(c.Read(), "<closed>");
  EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; }));
}

// A line begun must end within the receive time-out, however its bytes trickle in; the
// keep-alive silence limit alone would let such a client hold its session for ever.
TEST_F(ServerTest, ALineThatNeverEndsIsDroppedAfterTheReceiveTimeOut) {
  config_.lineTimeoutMs = 400;
  StartServer();
  LineClient c(port_);
  ASSERT_EQ(c.SignIn("bob", "hunter2").rfind("+OK ", 0), 0u);
  ASSERT_TRUE(c.SendRaw("PI"));
  const auto start = std::chrono::steady_clock::now();
  // Atomic because this thread sets it while the trickling thread reads it.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // At most 60 bytes at 100 ms each, about 6 s. That outlasts the 4 s bound below, so a server
    // that restarted its clock with each byte would be caught, and the thread still ends by
    // itself.
    for (int i = 0; i < 60 && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!c.SendRaw("N")) break;
    }
  });
  EXPECT_EQ(c.Read(), "-ERR timed out.");
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  // The join comes before any ASSERT that could leave the test: destroying a thread that is still
  // joinable ends the whole program.
  trickle.join();
  // Below the configured 400 ms, because the server may have started its clock before this thread
  // took its own start time.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_EQ(c.Read(), "<closed>");
  EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; }));

  // A line that ends in time is served, also when its bytes come apart.
  LineClient d(port_);
  ASSERT_EQ(d.SignIn("bob", "hunter2").rfind("+OK ", 0), 0u);
  ASSERT_TRUE(d.SendRaw("PI"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // This piece ends the first PING and begins the second, so the server must keep what follows a
  // line end and join it to the bytes that come later.
  ASSERT_TRUE(d.SendRaw("NG\r\nPI"));
  EXPECT_EQ(d.Read(), "+OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(d.SendRaw("NG\r\n"));
  EXPECT_EQ(d.Read(), "+OK");
}

TEST_F(ServerTest, StalledClientDoesNotHoldUpOthers) {
  StartServer();
  // One client connects and sends half a line; another stops reading its replies.
  LineClient stalled(port_);
  ASSERT_FALSE(stalled.Greeting().empty());
  ASSERT_TRUE(stalled.SendRaw("tunnel ali"));
  LineClient deaf(port_);
  ASSERT_EQ(deaf.SignIn("carol", "carolpw").rfind("+OK ", 0), 0u);
  // The 2000 replies are never read; they pile up on this connection while the others are being
  // served.
  for (int i = 0; i < 2000; ++i) deaf.Send("PING");

  LineClient a(port_), b(port_);
  std::string ra = a.SignIn("alice", "secret");
  std::string rb = b.SignIn("bob", "hunter2");
  ASSERT_EQ(ra.rfind("+OK ", 0), 0u);
  ASSERT_EQ(rb.rfind("+OK ", 0), 0u);
  EXPECT_NE(Words(ra)[3], Words(rb)[3]) << "each user has a pair of their own";
  for (int i = 0; i < 5; ++i) {
    // Both requests are sent before either reply is read, so the two sessions have work at the
    // same time.
    a.Send("PING");
    b.Send("PING");
    EXPECT_EQ(a.Read(), "+OK");
    EXPECT_EQ(b.Read(), "+OK");
  }
  // Four connections are open but only three are signed in: carol, alice and bob. The half line
  // never became a sign-in and has no tunnel.
  EXPECT_EQ(server_->SignedInCount(), 3u);
  EXPECT_EQ(TunnelInterfaces(), 3u);
}

// A place is taken by the connection and not by the sign-in: two clients that have merely been
// greeted fill the limit of 2.
TEST_F(ServerTest, SessionLimitRefusesTheExcessClearly) {
  config_.maxSessions = 2;
  StartServer();
  LineClient a(port_), b(port_);
  // Reading both greetings first makes sure that both places are taken before the third client
  // connects.
  ASSERT_FALSE(a.Greeting().empty());
  ASSERT_FALSE(b.Greeting().empty());
  LineClient c(port_);
  EXPECT_EQ(c.Read(), "-ERR too many sessions, try again later.");
  EXPECT_EQ(c.Read(), "<closed>");
  a.Send("quit");
  a.Read();
  // The place is given back when the session has ended, which can be after the client got its
  // answer; connecting sooner could meet the limit again.
  ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 1; }));
  LineClient d(port_);
  EXPECT_FALSE(d.Greeting().empty()) << "a freed place is taken again";
}

TEST_F(ServerTest, SmallPoolServesEveryUserWhoSignsInAlone) {
  // 16 blocks; 20 users sign in one at a time and quit.
  ASSERT_TRUE(ParsePool("fd00:6:7::/122", config_.poolPrefix, config_.poolLength));
  {
    // The inner scope closes the file, and so writes it out, before the server starts.
    std::ofstream users(dir_ + "/access.inf");
    for (int i = 0; i < 20; ++i) users << "user" << i << " pw" << i << "\r\n";
  }
  StartServer();
  std::map<std::string, std::string> pairOf;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      std::string user = "user" + std::to_string(i);
      LineClient c(port_);
      std::string reply = c.SignIn(user, "pw" + std::to_string(i));
      ASSERT_EQ(reply.rfind("+OK ", 0), 0u) << "round " << round << ", " << user << ": " << reply;
      // The second round overwrites the first, so the map ends with the pair each user got last.
      pairOf[user] = Words(reply)[3];
      ASSERT_TRUE(c.Send("quit"));
      c.Read();
      // Waiting for the session to end keeps one block in use at a time.
      ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 0; }));
    }
  }
  // The same user at once again keeps its pair while nobody else needed the block.
  LineClient again(port_);
  // user19 was the last to sign in, so nobody can have been given its block since.
  std::string reply = again.SignIn("user19", "pw19");
  ASSERT_EQ(reply.rfind("+OK ", 0), 0u) << reply;
  EXPECT_EQ(Words(reply)[3], pairOf["user19"]);
}

TEST_F(ServerTest, FullPoolRefusesOnlyWhileEveryBlockIsInUse) {
  ASSERT_TRUE(ParsePool("fd00:6:7::/125", config_.poolPrefix, config_.poolLength));  // 2 blocks
  StartServer();
  LineClient a(port_), b(port_), c(port_);
  ASSERT_EQ(a.SignIn("alice", "secret").rfind("+OK ", 0), 0u);
  ASSERT_EQ(b.SignIn("bob", "hunter2").rfind("+OK ", 0), 0u);
  // The refusal leaves this connection open, and it still counts as a session.
  EXPECT_EQ(c.SignIn("carol", "carolpw"), "-ERR no address free.");
  a.Send("quit");
  a.Read();
  // Three sessions less the one that quit: bob's and the refused one remain.
  ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 2; }));
  LineClient d(port_);
  EXPECT_EQ(d.SignIn("carol", "carolpw").rfind("+OK ", 0), 0u) << "alice's block is free again";
}

TEST_F(ServerTest, NewSignInOfTheSameUserReplacesTheOldSession) {
  StartServer();
  LineClient old(port_);
  std::string first = old.SignIn("alice", "secret");
  ASSERT_EQ(first.rfind("+OK ", 0), 0u);
  LineClient fresh(port_);
  std::string second = fresh.SignIn("alice", "secret");
  ASSERT_EQ(second.rfind("+OK ", 0), 0u) << second;
  EXPECT_EQ(Words(first)[3], Words(second)[3]);
  // The replaced client gets no error line, only the end of its connection.
  EXPECT_EQ(old.Read(), "<closed>");
  EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 1; }));
  // Old and new session share one address pair, so this shows that removing the old one left the
  // new one working.
  fresh.Send("PING");
  EXPECT_EQ(fresh.Read(), "+OK");
}

TEST_F(ServerTest, FailedTunnelSetupIsNotReportedAsSuccess) {
  // The failure strikes partway through the set-up, so the server has to take back whatever it
  // built before it answers or soon after.
  stack_.Script(StackOp::SetV4Tunnel, -1);
  StartServer();
  LineClient c(port_);
  EXPECT_EQ(c.SignIn("alice", "secret"), "-ERR tunnel setup failed.");
  EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; }));
  stack_.ClearScripts();
}

TEST_F(ServerTest, StopRemovesEveryTunnelAndLogsNoSecret) {
  StartServer();
  LineClient a(port_), b(port_);
  // This sign-in is spelled out instead of using SignIn(), because the challenge and the line sent
  // are needed for the search of the log.
  std::string challenge = a.Greeting();
  std::string line = LineClient::SignInLine("alice", "secret", challenge);
  a.Send(line);
  ASSERT_EQ(a.Read().rfind("+OK ", 0), 0u);
  ASSERT_EQ(b.SignIn("bob", "hunter2").rfind("+OK ", 0), 0u);
  LineClient wrong(port_);
  // A mistyped password must stay out of the log as well, so the refused path is run too.
  ASSERT_EQ(wrong.SignIn("carol", "Carol-Typo").rfind("-ERR", 0), 0u);
  EXPECT_EQ(TunnelInterfaces(), 2u);
  StopServer();
  // No polling here: the tunnels have to be gone by the time StopServer() returns.
  EXPECT_EQ(TunnelInterfaces(), 0u);
  EXPECT_EQ(a.Read(), "<closed>");

  std::string proof = Words(line)[2];
  bool signedIn = false, closed = false;
  for (const auto& l : LogLines()) {
    for (const char* secret : {"secret", "Secret", "hunter2", "Carol-Typo"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    EXPECT_EQ(l.find(challenge), std::string::npos) << l;
    // The first two characters of the response are left out, so the digits after them are found
    // even if they were logged alone.
    EXPECT_EQ(l.find(proof.substr(2)), std::string::npos) << l;
    if (l.find("alice signed in") != std::string::npos) signedIn = true;
    if (l.find("closing tunnel") != std::string::npos) closed = true;
  }
  // These two checks prove that the log was captured; an empty one would pass every search above.
  EXPECT_TRUE(signedIn) << "sign-ins reach syslog";
  EXPECT_TRUE(closed) << "the tunnel log is on";
}

}  // namespace
}  // namespace v6tunnel::testing
