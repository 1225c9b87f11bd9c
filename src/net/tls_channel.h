// TLS 1.3 over a byte transport of the caller's: contexts for our client and our server, a
// channel that steps its handshake without blocking (so a blocking stream and an event loop
// both drive it), records in and out, the exporter (RFC 8446 §7.5) and the client's judgement
// of the server with its cause. OpenSSL stays behind this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace v6tunnel {

// The transport below a channel: the bytes moved (0: the peer closed), or a negated socket
// error number; -WSAEWOULDBLOCK means "not now" (a non-blocking socket).
struct TTlsTransport {
  std::function<long(char* data, std::size_t len)> receive;
  std::function<long(const char* data, std::size_t len)> send;
};

// SHA-256 of a certificate's public key (its DER SubjectPublicKeyInfo).
using TTlsPin = std::array<std::uint8_t, 32>;
// 64 hexadecimal digits, optionally after "sha256:" and with colons between bytes; case and
// blanks around are ignored.
bool ParseTlsPin(std::string_view text, TTlsPin& pin);
// "sha256:" and 64 lowercase digits.
std::string TlsPinText(const TTlsPin& pin);

class TTlsContext {
 public:
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;
  // Our client's: TLS 1.3 only, trusting the system's CA store, or only `caFile` when given.
  static std::shared_ptr<TTlsContext> ForClient(const std::string& caFile, std::string& error);
  // Our server's: TLS 1.3 only, the certificate chain and its private key from PEM files.
  static std::shared_ptr<TTlsContext> ForServer(const std::string& certificateFile,
                                                const std::string& keyFile, std::string& error);
  // The server's certificate as --check and the log describe it.
  struct CertificateInfo {
    std::vector<std::string> names;  // DNS and IP subject alternative names, else the CN
    std::int64_t notAfter = 0;       // Unix time
    TTlsPin pin{};
  };
  bool Describe(CertificateInfo& info) const;  // server contexts only

  void* Native() const { return ctx_; }
  bool IsServer() const { return server_; }

 private:
  TTlsContext() = default;
  void* ctx_ = nullptr;
  bool server_ = false;
};

enum class TTlsStep { Done, WantRead, WantWrite, Closed, Failed };

class TTlsChannel {
 public:
  TTlsChannel(std::shared_ptr<TTlsContext> context, TTlsTransport transport);
  ~TTlsChannel();
  TTlsChannel(const TTlsChannel&) = delete;
  TTlsChannel& operator=(const TTlsChannel&) = delete;

  // Client: the server must hold a certificate for `host` (a name, or a dotted IPv4 address
  // as an IP address) issued through the context's CA store; with a pin, it must hold that
  // key instead (chain, name and dates are then not judged). Call before Handshake.
  void ExpectServer(std::string_view host, const TTlsPin* pin);
  // Steps the handshake (the server side when the context is a server's).
  TTlsStep Handshake();
  // Bytes read (> 0), or 0 with the step that stopped it in `step`.
  std::size_t Read(char* data, std::size_t len, TTlsStep& step);
  // Bytes written (> 0; a short write leaves the rest to the caller), or 0 with `step`.
  std::size_t Write(const char* data, std::size_t len, TTlsStep& step);
  // Decrypted bytes wait inside the channel (the socket may not show them as readable).
  bool Pending() const;
  // Sends close_notify where the transport takes it; nothing more is read or written.
  void Close();

  // Why the handshake or a record failed, in the user's words ("certificate expired", "pin
  // mismatch: ...", "unknown issuer", ...); empty while nothing failed.
  const std::string& Failure() const { return failure_; }
  // The transport's last socket error number (0: none).
  int TransportError() const { return transportError_; }
  // Keying material of the session (RFC 8446 §7.5), no context.
  bool Export(std::string_view label, std::uint8_t* out, std::size_t len) const;
  // "TLSv1.3 TLS_AES_256_GCM_SHA384" once the handshake is done.
  std::string Description() const;
  // The peer's key pin (client side, once its certificate arrived).
  bool PeerPin(TTlsPin& pin) const;

  // The transport's calls, for the channel's own BIO.
  long TransportReceive(char* data, std::size_t len, bool& retry);
  long TransportSend(const char* data, std::size_t len, bool& retry);

 private:
  TTlsStep Fail(int sslError);
  TTlsStep After(int rc);

  std::shared_ptr<TTlsContext> context_;
  TTlsTransport transport_;
  void* ssl_ = nullptr;
  bool havePin_ = false;
  TTlsPin pin_{};
  bool failed_ = false, closed_ = false;
  std::string failure_;
  int transportError_ = 0;
};

}  // namespace v6tunnel
