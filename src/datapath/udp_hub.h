// The server's end of the IPv6-in-UDP transport: one UDP socket for every session. A
// datagram's token picks its session in one table look-up; the session's endpoint is where its
// first datagram came from, and moves to where a later one came from once that endpoint has
// answered a challenge (RoamGuard: a client whose NAT mapping or address changes keeps its
// tunnel, a datagram with a spoofed source moves nothing); a token alone is a keep-alive,
// answered with itself at the session's endpoint; datagrams with a token of no session are
// dropped and counted, never answered. A keyed session (KeyMember: a TLS sign-in) takes its
// first endpoint, and a challenge to a new one, only from a keep-alive that proves its key
// (keyed_keepalive.h); whatever else comes from elsewhere is dropped and counted. One thread
// receives, with receive offload, and merges each session's TCP segments for its device.
// Sessions send their own datagrams on Socket().
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "datapath/keyed_keepalive.h"
#include "datapath/offload.h"
#include "datapath/udp_frame.h"
#include "datapath/udp_roam.h"

namespace v6tunnel::datapath {

class UdpHub {
 public:
  // Where a UDP datagram came from or goes to (network order).
  struct Endpoint {
    std::uint32_t v4 = 0;
    std::uint16_t port = 0;
  };

  // A session's tunnel end. The hub calls it from its thread, between Join and Leave only.
  class Member {
   public:
    // The session's own IPv6 address: refused as an inner source.
    virtual void OwnV6(std::uint8_t out[16]) = 0;
    // True when its device takes packets with an offload header (then segments are merged).
    virtual bool Offloads() = 0;
    // One packet for its device; hdr is null for a packet without offload.
    virtual void Write(const VnetHdr* hdr, const std::uint8_t* pkt, std::size_t len) = 0;
    // An inbound frame with the session's token that the checks refused.
    virtual void Refused() = 0;
    // Its endpoint changed (LatestEndpoint tells the new one).
    virtual void Moved() {}
    // The client's tunnel address, which challenges go to; false when unknown (no move then).
    virtual bool PeerV6(std::uint8_t out[16]) { return (void)out, false; }

    // Where the session's datagrams go: the endpoint proven latest; false until one came.
    bool LatestEndpoint(Endpoint* out) const;

   protected:
    ~Member() = default;

   private:
    friend class UdpHub;
    std::atomic<std::uint64_t> endpoint_{0};  // v4 << 16 | port; 0: none yet
    std::uint8_t token_[kTokenLen] = {};
    bool joined_ = false;
    RoamGuard roam_;  // the hub thread's
    // With a key (a TLS sign-in) only keep-alives that prove it speak for a new endpoint (the
    // hub thread's, set under the table's lock).
    bool keyed_ = false;
    std::uint8_t key_[kKeepAliveKeyLen] = {};
    std::uint64_t counter_ = 0;  // the highest keep-alive counter taken
  };

  struct Figures {
    std::uint64_t received;      // datagrams read (glued ones count once)
    std::uint64_t keepAlives;    // keep-alives answered
    std::uint64_t unknownToken;  // frames with a token of no session (or too short for one)
    std::uint64_t challenges;    // sent to endpoints not yet proven
    std::uint64_t moves;         // endpoints proven and moved to
    std::uint64_t unproven;      // frames of a keyed session from elsewhere, or replayed
  };

  UdpHub();
  ~UdpHub();  // stops
  UdpHub(const UdpHub&) = delete;
  UdpHub& operator=(const UdpHub&) = delete;

  // Opens the socket on localV4:port (network order; port 0: the kernel's choice), before the
  // privileges a low port needs are given up. 0 or -errno.
  int Open(std::uint32_t localV4, std::uint16_t port);
  // Starts receiving. 0 or -errno (-EBADF when not open, -EAGAIN without a thread).
  int Start();
  // Ends the thread and closes the socket. Members still joined are no longer called.
  void Stop();
  bool IsOpen() const { return sock_ >= 0; }
  // The port bound (network order), 0 when not open.
  std::uint16_t Port() const { return port_; }
  // The socket the sessions send their datagrams on (-1 when not open).
  int Socket() const { return sock_; }
  Figures figures() const;
  std::size_t Members() const;

  // A new token from the kernel's random source, never all zero; false when it fails.
  static bool NewToken(std::uint8_t token[kTokenLen]);
  // The token as 16 lowercase hexadecimal digits.
  static void TokenText(const std::uint8_t token[kTokenLen], char out[2 * kTokenLen + 1]);

  // Datagrams with token go to member from now on. 0, -EINVAL (all-zero token, member already
  // joined), -EEXIST (token in use) or -ENOMEM. The member must outlive its membership.
  int Join(const std::uint8_t token[kTokenLen], Member* member);
  // Once it returns the hub no longer calls member; its token is unknown from then on.
  void Leave(Member* member);
  // From now on the member of token moves only on a keep-alive keyed with key, and whatever
  // else comes from another source than its endpoint is dropped. 0 or -ENOENT.
  int KeyMember(const std::uint8_t token[kTokenLen], const std::uint8_t key[kKeepAliveKeyLen]);

 private:
  struct Buffers;
  void Receive();
  void Handle(const platform::Datagram& d);
  void HandleFrame(const std::uint8_t* frame, std::size_t len, const platform::Datagram& d);
  void Answer(const std::uint8_t* token, const platform::Datagram& d);
  void Challenge(Member* m, const platform::Datagram& d);
  // A keyed keep-alive whose MAC verifies with a counter above the last (taken then).
  bool FreshKeyedKeepAlive(Member* m, const std::uint8_t* frame, std::size_t len);
  void Switch(Member* m);

  int sock_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::unique_ptr<Buffers> bufs_;  // made before the thread, so it never allocates

  mutable std::mutex mu_;  // the table; held by the thread while it handles one batch
  std::unordered_map<std::uint64_t, Member*> members_;

  // The thread's own: the member the merge writes to, its address and offload.
  Member* current_ = nullptr;
  std::uint8_t own_[16] = {};
  bool offloads_ = false;

  std::chrono::steady_clock::time_point now_{};  // of the batch being handled
  std::atomic<std::uint64_t> received_{0}, keepAlives_{0}, unknownToken_{0}, challenges_{0},
      moves_{0}, unproven_{0};
};

}  // namespace v6tunnel::datapath
