// The socket-library bindings and descriptor sets on loopback.
#include "net/win_sock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/loopback_fixture.h"

namespace v6tunnel {
namespace {

using namespace winsock;

// Fields are in network byte order. Port 0 lets the system choose a free port when the socket is
// bound.
TSockAddrIn Loopback(std::uint16_t port) {
  TSockAddrIn sa{};
  sa.Family = AfInet;
  sa.Port = htons(port);
  sa.Addr = htonl(0x7F000001);
  return sa;
}
const TSockAddr* AsAddr(const TSockAddrIn& sa) { return reinterpret_cast<const TSockAddr*>(&sa); }

TEST(FdSetTest, KeepsDistinctSocketsUpToSixtyFour) {
  TFdSet set;
  FdZero(set);
  EXPECT_FALSE(FdIsSet(set, 5));
  FdSet(set, 5);
  FdSet(set, 5);
  EXPECT_EQ(set.Count, 1u);
  EXPECT_TRUE(FdIsSet(set, 5));
  // 100 to 162 are 63 sockets; with socket 5 the set holds exactly 64.
  for (TSocket s = 100; s < 163; ++s) FdSet(set, s);
  EXPECT_EQ(set.Count, 64u);
  FdSet(set, 999);  // the 65th distinct socket is dropped
  EXPECT_EQ(set.Count, 64u);
  EXPECT_FALSE(FdIsSet(set, 999));
  EXPECT_TRUE(FdIsSet(set, 162));
  FdSet(set, 5);  // present: still nothing
  EXPECT_EQ(set.Count, 64u);
  FdZero(set);
  EXPECT_FALSE(FdIsSet(set, 5));
}

// Relies on the library not being started at this point, so a test that starts it must also clean
// up after itself.
TEST(WinSockTest, NothingWorksBeforeStartUp) {
  EXPECT_EQ(socket(AfInet, SockDgram, 0), InvalidSocket);
  EXPECT_EQ(WSAGetLastError(), kNotStartedError);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);
  char name[256];
  EXPECT_EQ(gethostname(name, sizeof name), SocketError);
}

TEST(WinSockTest, StartUpFillsTheDescriptionOrFailsOnRequest) {
  TWSAData data;
  winsock_testing::SetDescription("Zarvoke test stack");
  // 0x0101 asks for version 1.1, and the same number is expected back in the data.
  ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  EXPECT_EQ(data.Version, 0x0101);
  EXPECT_STREQ(data.Description, "Zarvoke test stack");
  EXPECT_EQ(WSACleanup(), 0);
  // The description and the start-up error are settings that outlive the call, so both are put
  // back for the tests that follow.
  winsock_testing::SetDescription(nullptr);
  winsock_testing::SetStartupError(WSASYSNOTREADY);
  EXPECT_EQ(WSAStartup(0x0101, &data), WSASYSNOTREADY);
  winsock_testing::SetStartupError(0);
  // The failed start-up must leave the library unstarted, just as if it had not been called.
  EXPECT_EQ(socket(AfInet, SockDgram, 0), InvalidSocket);
}

TEST(WinSockTest, NameLookUpAndHostName) {
  nettest::LibraryStarted started;
  THostEnt* h = gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->AddrType, AfInet);
  EXPECT_EQ(h->Length, 4);
  ASSERT_NE(h->AddrList[0], nullptr);
  // The list entry points to four raw bytes in network order, so they are copied out instead of
  // read through a cast pointer.
  std::uint32_t first;
  std::memcpy(&first, h->AddrList[0], 4);
  EXPECT_EQ(ntohl(first), 0x7F000001u);
  char name[256];
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  // One byte has room for the terminator alone, and the name was just seen not to be empty.
  EXPECT_EQ(gethostname(name, 1), SocketError);  // too small
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(WinSockTest, DottedNotation) {
  struct Case {
    const char* text;
    std::uint32_t hostOrder;
  };
  // With fewer than four parts the last one fills all remaining bytes: "127.1" is 127 in the top
  // byte and 1 in the lower three, giving 0x7F000001. A part starting with 0x is hexadecimal. The
  // failure value has all bits set, so ntohl leaves it unchanged.
  const Case cases[] = {
      {"127.0.0.1", 0x7F000001}, {"127.1", 0x7F000001}, {"0x7f.1", 0x7F000001},
      {"1nvalid", 0xFFFFFFFF},   {"", 0xFFFFFFFF},      {"1.2.3.4.5", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ntohl(inet_addr(c.text)), c.hostOrder);
  }
  EXPECT_EQ(inet_addr(nullptr), InaddrNone);
}

TEST(WinSockTest, DatagramsAndSelect) {
  nettest::LibraryStarted started;
  TSocket rx = socket(AfInet, SockDgram, IpProtoUdp);
  TSocket tx = socket(AfInet, SockDgram, IpProtoUdp);
  ASSERT_NE(rx, InvalidSocket);
  ASSERT_NE(tx, InvalidSocket);
  TSockAddrIn sa = Loopback(0);
  ASSERT_EQ(bind(rx, AsAddr(sa), sizeof sa), 0);
  int len = sizeof sa;
  // Writes the port the system chose into sa, which the sends below use as their destination.
  ASSERT_EQ(getsockname(rx, reinterpret_cast<TSockAddr*>(&sa), &len), 0);

  TFdSet set;
  FdZero(set);
  FdSet(set, rx);
  // A zero time-out makes select look once and return instead of waiting.
  TTimeVal zero{0, 0};
  EXPECT_EQ(select(1, &set, nullptr, nullptr, &zero), 0);  // nothing yet
  // On return select leaves just the ready sockets in the set, so the set must be filled again
  // before the next call.
  EXPECT_FALSE(FdIsSet(set, rx));

  ASSERT_EQ(sendto(tx, "ping", 4, 0, AsAddr(sa), sizeof sa), 4);
  FdZero(set);
  FdSet(set, tx);
  FdSet(set, rx);
  TTimeVal wait{5, 0};
  // Two sockets are in the set although the first argument is 1: Winsock ignores that argument.
  // The five seconds are an upper limit, since select returns as soon as the datagram is there.
  EXPECT_EQ(select(1, &set, nullptr, nullptr, &wait), 1);
  EXPECT_TRUE(FdIsSet(set, rx));
  EXPECT_FALSE(FdIsSet(set, tx));
  char buf[16];
  TSockAddrIn from{};
  int fromLen = sizeof from;
  EXPECT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<TSockAddr*>(&from), &fromLen), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(from.Addr, htonl(0x7F000001));

  // 8 bytes cannot hold an IPv4 socket address, so the call must fail before anything is sent.
  EXPECT_EQ(sendto(tx, "x", 1, 0, AsAddr(sa), 8), SocketError);  // address too short
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  closesocket(rx);
  closesocket(tx);
}

TEST(WinSockTest, SendToAVanishedPeerFailsWithoutSignal) {
  nettest::LoopbackListener listener;
  nettest::LibraryStarted started;
  TSocket client, server;
  ASSERT_TRUE(nettest::ConnectedPair(listener, &client, &server));
  // Linger switched on with zero seconds makes the close send a reset instead of an orderly end.
  TLinger abortive{1, 0};
  setsockopt(server, SolSocket, SoLinger, reinterpret_cast<const char*>(&abortive),
             sizeof abortive);
  closesocket(server);
  int rc = 0;
  // The first sends may still succeed before the reset is noticed, so it tries up to 100 times and
  // stops at the first failure. On POSIX systems such a send can raise SIGPIPE, which would end
  // the test program.
  for (int i = 0; i < 100 && rc >= 0; ++i) rc = send(client, "data", 4, 0);
  EXPECT_EQ(rc, SocketError);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  closesocket(client);
}

TEST(WinSockTest, ARefusedConnectIsTheLibrarysRefusedNumber) {
  nettest::LibraryStarted started;
  TSocket s = socket(AfInet, SockStream, 0);
  ASSERT_NE(s, InvalidSocket);
  TSockAddrIn sa = Loopback(nettest::RefusedPort());
  EXPECT_EQ(connect(s, AsAddr(sa), sizeof sa), SocketError);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  // Ties the constant itself to the Winsock number, which the comparison by name cannot do.
  EXPECT_EQ(WSAGetLastError(), 10061);
  closesocket(s);
}

TEST(WinSockTest, ReceiveTimeOutIsReportedAsTimedOut) {
  nettest::LoopbackListener listener;
  nettest::LibraryStarted started;
  TSocket client, server;
  ASSERT_TRUE(nettest::ConnectedPair(listener, &client, &server));
  // The time-out is the first word, in milliseconds, although 8 bytes are passed. Read as a POSIX
  // timeval, the same bytes would mean 100 seconds.
  std::uint32_t ms[2] = {100, 0};
  ASSERT_EQ(setsockopt(client, SolSocket, SoRcvTimeo, reinterpret_cast<const char*>(ms), 8), 0);
  EXPECT_EQ(winsock_testing::SocketTimeoutMs(client, false), 100u);
  char c;
  // The server sends nothing, so only the time-out can end this call.
  EXPECT_EQ(recv(client, &c, 1, 0), SocketError);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  // The same option at a level other than SolSocket must be refused.
  EXPECT_EQ(setsockopt(client, 6, SoRcvTimeo, reinterpret_cast<const char*>(ms), 8), SocketError);
  closesocket(client);
  closesocket(server);
}

}  // namespace
}  // namespace v6tunnel
