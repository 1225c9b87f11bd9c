// The client's own session controller, through its view interface, against the server.
#include <string>

#include "client/client_view.h"
#include "client/tunnel_client1.h"
#include "server/server_doubles.h"
#include "server/server_fixture.h"

namespace v6tunnel::testing {
namespace {

using View = SessionView;

// The settings callbacks do nothing, so a test neither reads nor writes stored settings, and the
// seed is the constant 12345, the same for each controller.
TSessionOptions Options() {
  TSessionOptions o;
  o.loadSettings = [](SettingsFields&) {};
  o.saveSettings = [](const SettingsFields&) {};
  o.clickSeed = [] { return 12345u; };
  return o;
}

class ClientSessionTest : public ServerTest {
 protected:
  // A controller with its fields filled in, created as the window would create it.
  std::unique_ptr<TSessionController> Client(View& view, const std::string& user,
                                             const std::string& password) {
    // The controller works on the caller's view, so the tests declare the view before the client;
    // locals are destroyed in reverse order and the view is still there when the controller goes.
    auto c = std::make_unique<TSessionController>(view, Options());
    // This runs before the fields are filled, so nothing it puts into the view can replace the
    // values set below.
    c->FormCreate();
    // port_ is read here, at the time of the call, so StartServer has to come before Client.
    view.fields[0] = ShortString("127.0.0.1:" + std::to_string(port_));
    view.fields[1] = ShortString(user);
    view.fields[2] = ShortString(password);
    return c;
  }
};

// The same button connects and disconnects. The first click returns with the tunnel already up, so
// the state can be checked at once without waiting.
TEST_F(ClientSessionTest, SignInPingAndDisconnect) {
  StartServer();
  View view;
  auto client = Client(view, "alice", "secret");
  client->ConnectButtonClick();
  ASSERT_EQ(client->SessionState(), ssTunnelUp) << view.bar1.view();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(view.bar2.view().rfind("Tunnel: FD00:6:7:", 0), 0u) << view.bar2.view();
  EXPECT_EQ(server_->SignedInCount(), 1u);
  EXPECT_EQ(TunnelInterfaces(), 2u) << "the client's end and the server's";
  // The client's tunnel faces the server's: its local v6 is the server's remote.
  const TIPv6Tunnel* mine = client->Tunnel();
  ASSERT_NE(mine, nullptr);
  bool facing = false;
  for (TIPv6Tunnel* t : TunnelTableSnapshot())
    if (t != mine && t->LocalV6 == mine->RemoteV6 && t->RemoteV6 == mine->LocalV6) facing = true;
  EXPECT_TRUE(facing);

  for (int i = 0; i < 3; ++i) {
    client->Timer1Timer();
    ASSERT_EQ(client->SessionState(), ssTunnelUp) << view.bar1.view();
  }
  client->ConnectButtonClick();  // Disconnect: tunnel down, then "quit"
  EXPECT_EQ(client->SessionState(), ssIdle);
  EXPECT_EQ(view.bar1.view(), "+OK bye");
  // The server clears its side on its own time after the client is idle, so an immediate
  // comparison would race with it.
  EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0 && server_->SessionCount() == 0; }));
}

TEST_F(ClientSessionTest, SignInOutcomes) {
  struct Case {
    const char* what;
    std::string user, password;
    bool accepted;
  } cases[] = {
      {"right password", "alice", "secret", true},
      {"user name in capitals", "ALICE", "secret", true},
      // The database digests its stored password lowercased; the client hashes as typed.
      {"password typed as stored, with a capital", "alice", "Secret", false},
      {"wrong password", "alice", "wrong", false},
      {"unknown user", "mallory", "secret", false},
  };
  StartServer();
  for (const auto& k : cases) {
    View view;
    auto client = Client(view, k.user, k.password);
    client->ConnectButtonClick();
    if (k.accepted) {
      EXPECT_EQ(client->SessionState(), ssTunnelUp) << k.what;
      // A second click disconnects, so that an accepted case leaves no tunnel to the next one.
      client->ConnectButtonClick();
    } else {
      EXPECT_EQ(client->SessionState(), ssIdle) << k.what;
      EXPECT_TRUE(view.Saw("-ERR sign-in refused.")) << k.what << ": " << view.bar1.view();
      EXPECT_EQ(client->Tunnel(), nullptr) << k.what;
    }
    // Waiting here keeps the server's end of one case from being counted in the next.
    EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; })) << k.what;
  }
}

TEST_F(ClientSessionTest, SilentClientIsDroppedAndNoticesAtItsNextPing) {
  // Set before StartServer, so the server runs with it. At 100 ms a period, three periods are 300
  // ms; the silence comes from not calling Timer1Timer.
  config_.keepAliveMs = 100;
  StartServer();
  View view;
  auto client = Client(view, "bob", "hunter2");
  client->ConnectButtonClick();
  ASSERT_EQ(client->SessionState(), ssTunnelUp);
  // No keep-alive for longer than three periods: the server drops the session.
  ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 0; }));
  EXPECT_EQ(TunnelInterfaces(), 1u) << "only the client's end is left";
  // The ping meets a session the server has ended. The client removes its own tunnel within this
  // call, which is why the count below needs no WaitFor.
  client->Timer1Timer();
  EXPECT_EQ(client->SessionState(), ssIdle);
  EXPECT_EQ(TunnelInterfaces(), 0u);
}

TEST_F(ClientSessionTest, TwoClientsAtOnce) {
  StartServer();
  View va, vb;
  auto a = Client(va, "alice", "secret");
  auto b = Client(vb, "bob", "hunter2");
  a->ConnectButtonClick();
  b->ConnectButtonClick();
  ASSERT_EQ(a->SessionState(), ssTunnelUp);
  ASSERT_EQ(b->SessionState(), ssTunnelUp);
  // The second status bar holds the tunnel's address, so different texts mean the two sessions
  // were given different ones.
  EXPECT_NE(va.bar2.view(), vb.bar2.view());
  EXPECT_EQ(server_->SignedInCount(), 2u);
  for (int i = 0; i < 3; ++i) {
    a->Timer1Timer();
    b->Timer1Timer();
  }
  EXPECT_EQ(a->SessionState(), ssTunnelUp);
  EXPECT_EQ(b->SessionState(), ssTunnelUp);
  // Only alice leaves. Bob's state alone would not show a broken session until his next ping, so
  // he pings once more before the last check.
  a->ConnectButtonClick();
  EXPECT_EQ(b->SessionState(), ssTunnelUp);
  b->Timer1Timer();
  EXPECT_EQ(b->SessionState(), ssTunnelUp);
  b->ConnectButtonClick();
  EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; }));
}

}  // namespace
}  // namespace v6tunnel::testing
