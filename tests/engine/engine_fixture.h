// A session table built by hand, and packets to feed the engine's decisions.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/session_table.h"

namespace v6tunnel::engine {

inline std::vector<std::uint8_t> V6(const char* text) {
  std::vector<std::uint8_t> a(16);
  inet_pton(AF_INET6, text, a.data());
  return a;
}

inline std::uint32_t V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// An IPv6 packet of no next header with `payload` zero bytes.
inline std::vector<std::uint8_t> Ip6(const char* src, const char* dst, std::size_t payload = 8) {
  std::vector<std::uint8_t> p(40 + payload, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  p[6] = 59;
  p[7] = 64;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  return p;
}

// inner in an IPv4 protocol-41 datagram from src.
inline std::vector<std::uint8_t> SixIn4(const char* src, const std::vector<std::uint8_t>& inner) {
  std::vector<std::uint8_t> p(20 + inner.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 41;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, "192.0.2.1", &p[16]);
  std::memcpy(&p[20], inner.data(), inner.size());
  return p;
}

// A table over 2001:db8::/32 (routed pool 2001:db8:ff00::/40) on one raw socket.
struct EngineTable {
  EngineTable() : table(V6("2001:db8::").data(), 32) {
    table.SetRoutedPool(V6("2001:db8:ff00::").data(), 40);
  }
  // A session up with own address local/length behind remote (null: no outer pair).
  Session* Make(const char* local, int length, const char* remote, Socket* on = nullptr) {
    Session* s = table.Add(std::make_unique<Session>(nullptr));
    s->up = true;
    s->haveAddress = true;
    std::memcpy(s->local, V6(local).data(), 16);
    s->prefixLength = length;
    table.AddPrefix(s->local, length, s);
    if (remote) {
      s->remoteV4 = V4(remote);
      s->sock = on ? on : &sock;
      table.AddOuter(s->remoteV4, s);
    }
    return s;
  }
  SessionTable table;
  Socket sock{3, 0, 0};
};

}  // namespace v6tunnel::engine
