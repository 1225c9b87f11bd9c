/*
 * Plays RADIUS servers on loopback and supplies the packet helpers used to check requests and sign
 * replies. Each server has a thread that receives datagrams, records them and, when a reply code
 * is set, answers with a signed reply. Tests change the secret and read the records from their own
 * thread, so both are guarded by a lock. The helpers take packets apart and redo the MD5 steps
 * separately from the client under test.
 */
#include "auth/radius_fake_fixture.h"

#include <chrono>
#include <cstring>

#include "crypto/md5.h"
#include "util/addrtext.h"

namespace v6tunnel::testing {
namespace {

// Shared by all fakes to give one arrival order across servers. Each fake holds only its own lock
// when it counts, so the counter has to be atomic.
std::atomic<std::uint64_t> arrivals{0};

std::string Md5(const std::string& bytes) {
  std::uint8_t d[16];
  MD5Buffer(bytes.data(), static_cast<std::int32_t>(bytes.size()), d);
  return std::string(reinterpret_cast<char*>(d), 16);
}

}  // namespace

// Binds the address and starts serving. Port 0 lets the system choose, and getsockname reads the
// choice back. On failure the socket is left invalid and no thread starts.
FakeRadiusServer::FakeRadiusServer(const char* address, std::uint16_t port, std::string secret)
    : address_(address), secret_(std::move(secret)) {
  winsock::TWSAData data{};
  started_ = winsock::WSAStartup(0x0101, &data) == 0;
  socket_ = winsock::socket(winsock::AfInet, winsock::SockDgram, 0);
  if (socket_ == winsock::InvalidSocket) return;
  winsock::TSockAddrIn a{};
  a.Family = winsock::AfInet;
  a.Port = winsock::htons(port);
  a.Addr = TextToIPv4(address);
  int len = sizeof a;
  if (winsock::bind(socket_, reinterpret_cast<winsock::TSockAddr*>(&a), sizeof a) != 0 ||
      winsock::getsockname(socket_, reinterpret_cast<winsock::TSockAddr*>(&a), &len) != 0) {
    winsock::closesocket(socket_);
    socket_ = winsock::InvalidSocket;
    return;
  }
  port_ = winsock::ntohs(a.Port);
  // Comes last, since the thread uses the socket from its first step.
  thread_ = std::thread([this] { Serve(); });
}

FakeRadiusServer::~FakeRadiusServer() {
  // The thread sees the flag after at most one 20 ms select wait. It is joined before the socket
  // closes, so it never works on a closed one.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ != winsock::InvalidSocket) winsock::closesocket(socket_);
  if (started_) winsock::WSACleanup();
}

void FakeRadiusServer::SetSecret(const std::string& secret) {
  std::lock_guard<std::mutex> g(lock_);
  secret_ = secret;
}

std::vector<SeenRequest> FakeRadiusServer::Requests() const {
  std::lock_guard<std::mutex> g(lock_);
  // Returns a copy, so the caller can go through it while more requests arrive.
  return seen_;
}

std::size_t FakeRadiusServer::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return seen_.size();
}

// Polls every 5 ms until at least n requests are recorded, and returns false once the deadline has
// passed.
bool FakeRadiusServer::WaitFor(std::size_t n, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (Count() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeRadiusServer::Serve() {
  while (!stop_) {
    TFdSet set;
    FdZero(set);
    // select overwrites the set, so it is filled again on each round.
    FdSet(set, socket_);
    winsock::TTimeVal tv{0, 20000};
    if (winsock::select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
    char buf[4096];
    winsock::TSockAddrIn from{};
    int fromLen = sizeof from;
    int n = winsock::recvfrom(socket_, buf, sizeof buf, 0,
                              reinterpret_cast<winsock::TSockAddr*>(&from), &fromLen);
    if (n < 0) continue;
    std::string request(buf, static_cast<std::size_t>(n));
    {
      std::lock_guard<std::mutex> g(lock_);
      // Recorded before the reply goes out, so a client that has its answer will find its request
      // already counted.
      seen_.push_back({request, arrivals++});
    }
    // Code 0 means silence. Reply copies bytes 4 to 19 of the request, hence the minimum of 20.
    if (code_ != 0 && request.size() >= 20) Reply(request, from);
  }
}

void FakeRadiusServer::Reply(const std::string& request, const winsock::TSockAddrIn& from) {
  std::string secret;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Copied under the lock, so sending and the pause below don't hold up tests that read the
    // records.
    secret = secret_;
  }
  const auto id =
      static_cast<std::uint8_t>(static_cast<std::uint8_t>(request[1]) + identifierOffset_.load());
  auto send = [&](const std::string& d) {
    winsock::sendto(socket_, d.data(), static_cast<int>(d.size()), 0,
                    reinterpret_cast<const winsock::TSockAddr*>(&from), sizeof from);
  };
  if (forge_) {
    send(SignRadiusReply(code_, id, "", request, secret + "x"));
    // Signed correctly, then altered: Length says 21 while 20 bytes are sent.
    std::string lying = SignRadiusReply(code_, id, "", request, secret);
    lying[3] = static_cast<char>(lying[3] + 1);  // Length field one more than sent
    send(lying);
    // One byte short of the 20-byte header.
    send(lying.substr(0, 19));
    std::this_thread::sleep_for(std::chrono::milliseconds(forgeDelayMs_.load()));
  }
  send(SignRadiusReply(code_, id, "", request, secret));
}

FakeRadiusServers::FakeRadiusServers(int count, const std::string& secret) {
  // The first fake takes a free port and the others must bind the same one on their addresses. If
  // one can't, the whole group is dropped and a new port is tried, up to 20 times.
  for (int attempt = 0; attempt < 20 && servers_.empty(); ++attempt) {
    std::uint16_t port = 0;
    for (int i = 0; i < count; ++i) {
      std::string address = "127.0.0." + std::to_string(2 + i);
      auto s = std::make_unique<FakeRadiusServer>(address.c_str(), port, secret);
      if (!s->ok()) {
        servers_.clear();
        break;
      }
      port = s->port();
      servers_.push_back(std::move(s));
    }
  }
}

std::string FakeRadiusServers::Addresses() const {
  std::string text;
  for (const auto& s : servers_) text += (text.empty() ? "" : " ") + s->address();
  return text;
}

// Walks the attributes after the 20-byte header. The length byte includes type and length, so
// "bob" has length 5 and moves the position from 20 to 25. A damaged packet gives an empty list,
// not a partial one.
std::vector<std::pair<std::uint8_t, std::string>> RadiusAttributes(const std::string& packet) {
  std::vector<std::pair<std::uint8_t, std::string>> out;
  std::size_t at = 20;
  while (at < packet.size()) {
    if (at + 2 > packet.size()) return {};
    std::size_t len = static_cast<std::uint8_t>(packet[at + 1]);
    // A length below 2 could not cover its own header, and 0 would keep the loop in place forever.
    if (len < 2 || at + len > packet.size()) return {};
    out.emplace_back(static_cast<std::uint8_t>(packet[at]), packet.substr(at + 2, len - 2));
    at += len;
  }
  return out;
}

std::string RadiusAttribute(const std::string& packet, std::uint8_t type) {
  for (const auto& [t, v] : RadiusAttributes(packet))
    if (t == type) return v;
  // Lets a test tell a missing attribute from an empty one.
  return "<none>";
}

// Undoes the password hiding block by block: each 16 bytes are XORed with the MD5 of the secret
// and the previous hidden block, the first with the authenticator. Padding zeros stay in the
// result.
std::string UnhideRadiusPassword(const std::string& hidden, const std::string& secret,
                                 const std::string& authenticator) {
  std::string clear;
  std::string chain = authenticator;
  for (std::size_t at = 0; at + 16 <= hidden.size(); at += 16) {
    std::string b = Md5(secret + chain);
    for (int i = 0; i < 16; ++i) clear += static_cast<char>(hidden[at + i] ^ b[i]);
    chain = hidden.substr(at, 16);
  }
  return clear;
}

std::string SignRadiusReply(std::uint8_t code, std::uint8_t identifier,
                            const std::string& attributes, const std::string& request,
                            const std::string& secret) {
  std::size_t len = 20 + attributes.size();
  std::string reply;
  reply += static_cast<char>(code);
  reply += static_cast<char>(identifier);
  reply += static_cast<char>(len >> 8);
  reply += static_cast<char>(len & 0xFF);
  // The digest is taken with the request's authenticator in this place and then overwrites it,
  // which binds the reply to that one request.
  reply += request.substr(4, 16);
  reply += attributes;
  std::string auth = Md5(reply + secret);
  reply.replace(4, 16, auth);
  return reply;
}

std::string RawBytes(std::uint32_t value) {
  // Copies the bytes as they lie in memory, without swapping, which suits an address already held
  // in network order.
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

}  // namespace v6tunnel::testing
