// Bulk TCP through a tunnel between two network namespaces: a connection from one namespace's
// thread to a listener on the other's, then a stream each way (the connecting side's first),
// each ended by a half-close and checked byte for byte. Header-only, for any suite.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "tunnel/linux_netns.h"
#include "tunnel/tcp_stream.h"

namespace v6tunnel::testing {

struct BulkTcp {
  bool connected = false;
  // [0]: from the connecting side, [1]: back to it.
  bool sent[2] = {};
  std::size_t intact[2] = {};  // bytes that arrived before the first bad or missing one
  unsigned retransmits[2] = {};
  // Of those, the ones the receiver reported it already had (D-SACK): sent again on reordering
  // or a late ACK, not on a loss.
  unsigned duplicates[2] = {};
};

// The kernel's TCP_INFO goes on past the C library's struct; this is its layout as far as the
// D-SACK count (segments the peer received twice), which kernels before 4.19 leave out.
struct TcpInfo {
  tcp_info base;
  std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
  std::uint32_t segsOut, segsIn, notsentBytes, minRtt, dataSegsIn, dataSegsOut;
  std::uint64_t deliveryRate, busyTime, rwndLimited, sndbufLimited;
  std::uint32_t delivered, deliveredCe;
  std::uint64_t bytesSent, bytesRetrans;
  std::uint32_t dsackDups, reordSeen;
};

// Streams `bytes` each way between a listener on listenV6:port (in `listening`'s namespace) and
// a connection from `connecting`'s namespace; every wait ends within 20 s.
inline BulkTcp BulkTcpBothWays(NetnsThread& listening, NetnsThread& connecting,
                               const char* listenV6, std::uint16_t port, std::size_t bytes) {
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = htons(port);
  inet_pton(AF_INET6, listenV6, &at.sin6_addr);
  auto open = [] {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  };
  BulkTcp result;
  int listener = listening.Run([&] {
    int fd = open();
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 1) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
  if (listener < 0) return result;
  int client = connecting.Run([&] {
    int fd = open();
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
  int server = client >= 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  if (client < 0 || server < 0) {
    if (client >= 0) close(client);
    return result;
  }
  timeval limit{20, 0};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  result.connected = true;
  std::thread there([&] {
    result.sent[0] = SendStream(client, 1, bytes);
    shutdown(client, SHUT_WR);
  });
  result.intact[0] = ReceiveStream(server, 1);
  there.join();
  std::thread back([&] {
    result.sent[1] = SendStream(server, 2, bytes);
    shutdown(server, SHUT_WR);
  });
  result.intact[1] = ReceiveStream(client, 2);
  back.join();
  // TCP recovers losses, but each one costs a retransmission.
  auto count = [&](int fd, int way) {
    TcpInfo info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
      result.retransmits[way] = ~0u;
      return;
    }
    result.retransmits[way] = info.base.tcpi_total_retrans;
    if (len >= offsetof(TcpInfo, dsackDups) + sizeof info.dsackDups)
      result.duplicates[way] = info.dsackDups;
  };
  count(client, 0);
  count(server, 1);
  close(client);
  close(server);
  return result;
}

// Both streams of `bytes` whole, each with fewer segments lost (sent again, and not reported
// received twice) than one in 50. Retransmissions the receiver reports as duplicates are TCP
// reacting to reordering or a late ACK, which a busy machine brings: veth hands packets to the
// backlog of the sender's CPU, so a sender moved between CPUs can reorder its own stream.
inline ::testing::AssertionResult Intact(const BulkTcp& t, std::size_t bytes) {
  if (!t.connected) return ::testing::AssertionFailure() << "connect through the tunnel failed";
  static const char* const kWay[2] = {"there", "back"};
  for (int i = 0; i < 2; ++i) {
    if (!t.sent[i] || t.intact[i] != bytes)
      return ::testing::AssertionFailure()
             << kWay[i] << ": first bad or missing byte at " << t.intact[i] << " of " << bytes;
    const unsigned lost = t.retransmits[i] - std::min(t.duplicates[i], t.retransmits[i]);
    if (lost >= bytes / 1500 / 50)
      return ::testing::AssertionFailure()
             << kWay[i] << ": " << lost << " segments lost and sent again (" << t.retransmits[i]
             << " sent again, " << t.duplicates[i] << " of them received twice)";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace v6tunnel::testing
