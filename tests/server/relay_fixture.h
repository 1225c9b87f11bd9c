// Helpers on loopback for the TLS tests: a relay between a client and the server that can
// strip the TLS offer and keeps a capture of every byte, and a UDP sender from 127.0.0.<n>.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace v6tunnel::testing {

// Relays one connection to the server; with `strip`, the first line from the server loses
// its " tls" word. Keeps every byte in both directions.
class Relay {
 public:
  Relay(std::uint16_t serverPort, bool strip);
  ~Relay();
  std::uint16_t port() const;
  std::string Capture();

 private:
  void Run();

  std::uint16_t serverPort_, port_ = 0;
  bool strip_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string capture_;
  std::thread thread_;
};

// A UDP socket on 127.0.0.<host> talking to the server's UDP port.
class UdpSender {
 public:
  UdpSender(std::uint16_t port, int host);
  ~UdpSender();
  bool Send(const std::vector<std::uint8_t>& d);
  // The next datagram within ms, or nothing.
  std::vector<std::uint8_t> Receive(int ms);
  std::uint16_t port() const { return local_; }  // network order

 private:
  int fd_ = -1;
  std::uint16_t local_ = 0;
};

}  // namespace v6tunnel::testing
