// The server's thread count does not grow with its connections, and a server that gets fewer
// worker threads than it asks for (or none) still serves.
#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/daemon.h"
#include "server/server_fixture.h"

namespace v6tunnel::testing {
namespace {

// Linux lists one entry per thread under this directory. Names starting with a dot are skipped
// because "." and ".." are not threads, and -1 means the directory could not be opened.
int ThreadsOfThisProcess() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST_F(ServerTest, ThousandsOfConnectionsAreServedByAFixedSetOfThreads) {
  constexpr int kConnections = 3000, kSignedIn = 2000;
  // Both ends of a connection live in this process, so each takes two descriptors. With 200 spare
  // for everything else, 6200 are needed.
  if (platform::RaiseDescriptorLimit() < 2 * kConnections + 200)
    GTEST_SKIP() << "needs " << 2 * kConnections + 200 << " descriptors";
  {
    // Appending keeps the fixture's own users, and the block closes the file so that all lines are
    // written before the server starts.
    std::ofstream users(dir_ + "/access.inf", std::ios::app);
    for (int i = 0; i < kSignedIn; ++i) users << "user" << i << " pw" << i << "\r\n";
  }
  // The connections come from 40 loopback addresses, 75 from each, so the limits per source and
  // per network have to be raised along with the totals.
  config_.maxSessions = kConnections + 10;
  config_.maxUnauthenticated = kConnections + 10;
  config_.maxPerSource = kConnections;
  config_.maxPerNetwork = kConnections;
  config_.signInTimeoutMs = 600000;  // the last ones wait for all the sign-ins before them
  // Taken before StartServer, so the difference later counts the threads that the server added.
  const int before = ThreadsOfThisProcess();
  StartServer();
  std::vector<std::unique_ptr<LineClient>> clients;
  std::vector<std::string> challenges;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<LineClient>(port_, Loopback(10 + i % 40)));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // Each challenge is kept at its client's index, because a proof must answer the challenge of
    // its own connection.
    challenges.push_back(clients.back()->Greeting());
    ASSERT_FALSE(challenges.back().empty()) << i;
  }
  for (int i = 0; i < kSignedIn; ++i) {
    auto& c = *clients[i];
    ASSERT_TRUE(c.Send(LineClient::SignInLine("user" + std::to_string(i), "pw" + std::to_string(i),
                                              challenges[i])));
    ASSERT_EQ(c.Read().rfind("+OK ", 0), 0u) << i;
  }
  EXPECT_EQ(server_->SessionCount(), static_cast<std::size_t>(kConnections));
  EXPECT_EQ(server_->SignedInCount(), static_cast<std::size_t>(kSignedIn));
  EXPECT_EQ(TunnelInterfaces(), static_cast<std::size_t>(kSignedIn));
  // The loop's thread and its workers, however many connections there are.
  const int grown = ThreadsOfThisProcess() - before;
  // The first bound ties the growth to the reported worker count. The second is a fixed ceiling,
  // so a worker count that rose with the load would fail too.
  EXPECT_LE(grown, 1 + server_->WorkerThreads());
  EXPECT_LE(grown, 16);
  // Every connection is still answered: the signed-in ones PING, the others may still sign in.
  for (int i = 0; i < kSignedIn; i += 7) {
    ASSERT_TRUE(clients[i]->Send("PING"));
    EXPECT_EQ(clients[i]->Read(), "+OK") << i;
  }
  // Clients from index 2000 on never signed in, and "quit" must be answered for them as well.
  for (int i = kSignedIn; i < kConnections; i += 7) {
    ASSERT_TRUE(clients[i]->Send("quit"));
    EXPECT_EQ(clients[i]->Read(), "+OK bye") << i;
  }
  // Checked again after the traffic: answering requests must not have added or ended a thread.
  EXPECT_EQ(ThreadsOfThisProcess() - before, grown);
  StopServer();
  EXPECT_EQ(TunnelInterfaces(), 0u);
  // The first client signed in and never quit, so its connection is closed by the server's stop.
  EXPECT_EQ(clients.front()->Read(), "<closed>");
}

TEST_F(ServerTest, FewerWorkerThreadsThanWantedStillServe) {
  for (int limit : {0, 1}) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " worker threads");
    // The hook is stored in the fixture and set before StartServer. It captures the limit by value
    // because it outlives this pass of the loop.
    prepare_ = [limit](TTunnelServer& server) { server.LimitWorkerThreads(limit); };
    StartServer();
    LineClient alice(port_), bob(port_);
    EXPECT_EQ(alice.SignIn("alice", "secret").rfind("+OK ", 0), 0u);
    EXPECT_EQ(bob.SignIn("bob", "wrong"), "-ERR sign-in refused.");
    // At limit 0 the two sign-ins above were answered with no worker thread at all.
    EXPECT_EQ(server_->WorkerThreads(), limit);
    ASSERT_TRUE(alice.Send("PING"));
    EXPECT_EQ(alice.Read(), "+OK");
    ASSERT_TRUE(alice.Send("quit"));
    EXPECT_EQ(alice.Read(), "+OK bye");
    EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; }));
    // carol signs in after alice's tunnel is gone and stays connected, so StopServer has a live
    // session to take down.
    LineClient carol(port_);
    EXPECT_EQ(carol.SignIn("carol", "carolpw").rfind("+OK ", 0), 0u);
    EXPECT_TRUE(HasLine(LogLines(), "worker threads could be made"));
    StopServer();
    EXPECT_EQ(TunnelInterfaces(), 0u);
    EXPECT_EQ(carol.Read(), "<closed>");
  }
}

}  // namespace
}  // namespace v6tunnel::testing
