// Test doubles around the session controller: a recording view and a stack that writes every
// call into the shared event log (so stack calls and server lines can be ordered).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "client/client_view.h"
#include "client/tunnel_client1.h"
#include "client/tunnel_server_fixture.h"
#include "tunnel/SimulatedStack.h"

namespace v6tunnel {
inline void PrintTo(TSessionState state, std::ostream* out) {
  static const char* const names[] = {"ssIdle", "ssConnecting", "ssConnected", "ssTunnelUp",
                                      "ssDisconnecting"};
  *out << (state <= ssDisconnecting ? names[state] : "?");
}
}  // namespace v6tunnel

namespace v6tunnel::testing {

// Options for a controller under test: nothing loaded or saved, short time-outs, the
// "transport" setting from `transport`.
inline TSessionOptions TestOptions(std::function<std::string()> transport) {
  TSessionOptions o;
  o.sendTimeout = 5;
  o.receiveTimeout = 5;
  o.loadSettings = [](SettingsFields&) {};
  o.saveSettings = [](const SettingsFields&) {};
  o.transportSetting = std::move(transport);
  return o;
}

// A server that offers UDP and answers the sign-in with `addresses` (words 2 to 5) and a token.
// Every cause the controller's session log holds.
inline std::vector<std::string> Causes(const TSessionController& c) {
  std::vector<std::string> out;
  for (const TLogEntry& e : c.Log().Entries())
    if (e.kind == TLogKind::Cause) out.push_back(e.text);
  return out;
}

inline ServerScript OfferingUdp(const std::string& addresses) {
  ServerScript s;
  s.greeting = "+OK c0ffee udp=20200";
  s.addresses = addresses + " token=0123456789abcdef";
  return s;
}

class RecordingView : public TClientView {
 public:
  ShortString fields[3];
  ShortString caption = "&Connect";
  bool enabled = true;
  bool timer = false;
  ShortString bar1, bar2;
  std::vector<std::string> bar1History, bar2History;
  // Called after each status text is set (the controller's state at that moment, ...).
  std::function<void(TStatusBar, const ShortString&)> onStatus;

  ShortString FieldText(TField field) const override { return fields[static_cast<int>(field)]; }
  void SetFieldText(TField field, const ShortString& text) override {
    fields[static_cast<int>(field)] = text;
  }
  void SetButtonCaption(const ShortString& text) override { caption = text; }
  void SetButtonEnabled(bool on) override { enabled = on; }
  void SetStatusText(TStatusBar bar, const ShortString& text) override {
    if (bar == TStatusBar::StatusBar1) {
      bar1 = text;
      bar1History.push_back(text.str());
    } else {
      bar2 = text;
      bar2History.push_back(text.str());
    }
    if (onStatus) onStatus(bar, text);
  }
  void SetTimerEnabled(bool on) override { timer = on; }
  void Set(const std::string& server, const std::string& user, const std::string& password) {
    fields[0] = ShortString(server);
    fields[1] = ShortString(user);
    fields[2] = ShortString(password);
  }
};

// A new controller on `view`, the fields filled for `server` (as alice), Connect clicked.
inline std::unique_ptr<TSessionController> ConnectTo(RecordingView& view,
                                                     const TSessionOptions& options,
                                                     const TunnelServerFixture& server) {
  auto controller = std::make_unique<TSessionController>(view, options);
  controller->FormCreate();
  view.Set(server.Target(), "alice", "secret");
  controller->ConnectButtonClick();
  return controller;
}

// Forwards to a simulated stack and logs "stack:<call>" for each call.
class LoggingStack : public WinsockExt {
 public:
  LoggingStack(SimulatedStack& inner, EventLog& log) : inner_(inner), log_(log) {}

  std::int32_t AddInterface(const std::uint8_t* name, std::int32_t a, std::int32_t b) override {
    log_.Add("stack:AddInterface");
    return inner_.AddInterface(name, a, b);
  }
  std::int32_t GetInterfaceSettings(std::int32_t i, std::int32_t* a, std::int32_t* b,
                                    std::int32_t* c, std::int32_t* mtu) override {
    return inner_.GetInterfaceSettings(i, a, b, c, mtu);
  }
  std::int32_t SetInterfaceSettings(std::int32_t i, std::int32_t a, std::int32_t b, std::int32_t c,
                                    std::int32_t mtu) override {
    return inner_.SetInterfaceSettings(i, a, b, c, mtu);
  }
  std::int32_t SetInterfaceForwarding(std::int32_t i, std::int32_t on) override {
    return inner_.SetInterfaceForwarding(i, on);
  }
  std::int32_t SetV4Tunnel(std::int32_t i, std::uint32_t l, std::uint32_t r) override {
    return inner_.SetV4Tunnel(i, l, r);
  }
  std::int32_t SetInterfaceIp6(std::int32_t i, const std::uint8_t* l, std::int32_t p,
                               const std::uint8_t* r, std::int32_t z) override {
    return inner_.SetInterfaceIp6(i, l, p, r, z);
  }
  std::int32_t IPv6AddRoute(const std::uint8_t* d, const std::uint8_t* n, std::int32_t z,
                            std::int32_t i) override {
    log_.Add("stack:IPv6AddRoute");
    return inner_.IPv6AddRoute(d, n, z, i);
  }
  std::int32_t IPv6DelRoute(std::int32_t h) override {
    log_.Add("stack:IPv6DelRoute");
    return inner_.IPv6DelRoute(h);
  }
  std::int32_t SetInterfaceState(std::int32_t i, std::int32_t up) override {
    log_.Add(up ? "stack:up" : "stack:down");
    return inner_.SetInterfaceState(i, up);
  }
  std::int32_t RemoveInterface(std::int32_t i) override {
    log_.Add("stack:RemoveInterface");
    return inner_.RemoveInterface(i);
  }
  bool TransportForNext(const UdpTransport* udp) override {
    log_.Add(udp ? "stack:udp" : "stack:6in4");
    return inner_.TransportForNext(udp);
  }
  std::int32_t SendKeepAlive(std::int32_t i) override {
    log_.Add("stack:keep-alive");
    return inner_.SendKeepAlive(i);
  }
  std::vector<Problem> Readiness() override { return problems; }
  std::string ResultText(std::int32_t result) override {
    return result < 0 ? failureMeaning : std::string();
  }

  std::vector<Problem> problems;  // what Readiness reports
  std::string failureMeaning;     // what ResultText says of every failure result

 private:
  SimulatedStack& inner_;
  EventLog& log_;
};

}  // namespace v6tunnel::testing
