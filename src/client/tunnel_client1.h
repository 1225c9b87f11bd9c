// The session controller behind the client window: one session state, the server
// connection's two text streams and the current tunnel. It runs the window's four handlers
// and the whole dialogue with the tunnel server, and reaches the window only through
// TClientView. Beside the status texts it keeps a session log with the causes of failures. Every
// handler runs to its end on the calling thread; network calls block within the connection's
// time-outs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/client_view.h"
#include "client/routed_prefix.h"
#include "client/session_log.h"
#include "client/settings.h"
#include "client/sign_in.h"
#include "client/tls_policy.h"
#include "net/text_stream.h"
#include "net/tls_channel.h"
#include "platform/host_networks.h"
#include "tunnel/tunnel_serv2.h"

namespace v6tunnel {

enum TSessionState : std::uint8_t {
  ssIdle = 0,
  ssConnecting = 1,
  ssConnected = 2,
  ssTunnelUp = 3,
  ssDisconnecting = 4,
};

struct TSessionOptions {
  std::int32_t sendTimeout = 10;     // seconds
  std::int32_t receiveTimeout = 30;  // seconds
  void (*loadSettings)(SettingsFields&) = LoadSettings;
  void (*saveSettings)(const SettingsFields&) = SaveSettings;
  // The sign-in generator's seed, taken at every click.
  std::uint32_t (*clickSeed)() = nullptr;  // nullptr: milliseconds since midnight UTC
  // The "transport" setting (auto, 6in4 or udp), read at every sign-in; may throw
  // SettingsError. Empty: auto.
  std::function<std::string()> transportSetting = [] {
    return std::string(LoadTransportSetting().view());
  };
  // The "tls" and "tls-pin" settings, read at every sign-in; may throw SettingsError.
  std::function<std::string()> tlsSetting = [] { return std::string(LoadTlsSetting().view()); };
  std::function<std::string()> tlsPin = [] { return std::string(LoadTlsPinSetting().view()); };
  // The authorities the server's certificate is judged against (PEM); empty: the system's.
  std::string tlsCaFile;
  // Whether to ask a server that offers routed prefixes for one (a router's client does),
  // read at every sign-in. Empty: never.
  std::function<bool()> askPrefix;
  // This host's addresses and networks, which the sign-in reply's addresses are judged by;
  // 0 or -errno.
  std::function<int(platform::HostNetworks*)> hostNetworks = platform::ReadHostNetworks;
};

// Lines the server may send unasked between two keep-alive ticks before the session ends.
constexpr int kUnrequestedLinesMax = 16;

class TSessionController {
 public:
  explicit TSessionController(TClientView& view, TSessionOptions options = {});
  ~TSessionController();  // tears down what still exists, as Disconnect without the view

  TSessionController(const TSessionController&) = delete;
  TSessionController& operator=(const TSessionController&) = delete;

  // Window handlers. FormCreate and ConnectButtonClick let a SettingsError escape.
  void FormCreate();
  void ConnectButtonClick();
  void Timer1Timer();
  void FormClose();
  // Reads and drops the lines from the server that wait unasked (none while an honest server
  // is idle), without waiting for more; more than kUnrequestedLinesMax of them between two
  // ticks end the session as a failed keep-alive does. A close is left to the next exchange.
  void DropUnrequestedLines();

  TSessionState SessionState() const noexcept { return state_; }
  const TIPv6Tunnel* Tunnel() const noexcept { return tunnel_.get(); }
  // Whether the current tunnel is carried in UDP (to the server's port UdpPort(), host order)
  // rather than 6in4.
  bool OverUdp() const noexcept { return tunnel_ && overUdp_; }
  std::uint16_t UdpPort() const noexcept { return OverUdp() ? udpPort_ : 0; }
  // The prefix the server routes to the current tunnel (length 0 when none).
  TRoutedPrefix RoutedPrefix() const noexcept { return tunnel_ ? routed_ : TRoutedPrefix{}; }
  // The server connection's socket while one is open (connected, tunnel up, disconnecting),
  // else -1: a front end may watch it for the peer's close.
  std::int32_t ConnectionSocket() const noexcept {
    return state_ == ssConnected || state_ == ssTunnelUp || state_ == ssDisconnecting
               ? InStream.Handle
               : -1;
  }
  // Every status text with its time, the causes of failures, the last session's failure.
  const TSessionLog& Log() const noexcept { return log_; }
  // Whether the server connection runs inside TLS.
  bool Protected() const noexcept { return tls_ != nullptr && !channelBroken_; }

 private:
  void Connect();
  // TLS as the settings and the greeting's offer ask; a greeting from inside TLS replaces
  // `greeting`. False: the session ends (the cause is noted).
  bool StartTls(ShortString& greeting);
  bool Handshake(const TTlsPolicy& policy);
  bool SignIn(const ShortString& greeting);
  // Judges the reply's addresses against this host's networks; false (the reason noted) when
  // they must not be built.
  bool TunnelEndsAcceptable(const TTunnelAddresses& addresses);
  // Whether a received byte waits, in the stream's buffer or on the socket.
  bool InputWaiting();
  // Reads the offer, the token and the setting, tells the stack the next tunnel's transport
  // and notes the choice; true for UDP.
  bool ChooseTransportFor(const ShortString& greeting, const ShortString& reply,
                          const TTunnelAddresses& addresses);
  // Whether the address the server saw is not one of this host's.
  bool NatBetween(IPv4Value seen) const;
  // Reads the routed prefix of the reply, judges it and notes it.
  void TakeRoutedPrefix(const ShortString& reply, const TTunnelAddresses& addresses);
  void SendKeepAlive();
  void Disconnect();
  bool ReadReply(ShortString& reply, std::size_t maxLength);
  bool SendLine(const ShortString& line, ShortString& reply, std::size_t maxLength);
  void Status1(const ShortString& text);
  void Status2(const ShortString& text);
  // A failure's text in StatusBar1: the session's failure unless it is being torn down.
  void Failure1(const ShortString& text);
  // A cause, for the log only.
  void Note(std::string text);
  void NoteSocketError(int error);
  void NoteTunnelFailure();
  void NoteStackReadiness();

  TClientView& view_;
  TSessionOptions options_;
  TSessionState state_ = ssIdle;
  TextRec InStream;
  TextRec OutStream;
  std::unique_ptr<TIPv6Tunnel> tunnel_;
  TRandomGen random_;
  TRoutedPrefix routed_;
  bool overUdp_ = false;
  std::uint16_t udpPort_ = 0;
  IPv4Value serverV4_ = 0;  // the address the connection goes to
  int unrequestedLines_ = 0;
  bool keepAliveFailing_ = false;
  std::shared_ptr<TTlsContext> tlsContext_;
  std::unique_ptr<TTlsChannel> tls_;
  bool channelBroken_ = false;  // the connection can carry nothing more ("quit" is not sent)
  TSessionLog log_;
};

}  // namespace v6tunnel
