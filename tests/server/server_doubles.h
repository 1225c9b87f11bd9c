// Doubles of the server tests: a view of our client's session controller that keeps the lower
// bar's lines, and a session's end in the UDP hub that takes nothing.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "client/client_view.h"
#include "datapath/udp_hub.h"

namespace v6tunnel::testing {

class SessionView : public TClientView {
 public:
  ShortString fields[3];
  ShortString bar1, bar2;
  std::vector<std::string> bar1History;
  ShortString FieldText(TField f) const override { return fields[static_cast<int>(f)]; }
  void SetFieldText(TField f, const ShortString& text) override {
    fields[static_cast<int>(f)] = text;
  }
  void SetButtonCaption(const ShortString&) override {}
  void SetButtonEnabled(bool) override {}
  void SetStatusText(TStatusBar bar, const ShortString& text) override {
    if (bar == TStatusBar::StatusBar1) {
      bar1 = text;
      bar1History.emplace_back(text.view());
    } else {
      bar2 = text;
    }
  }
  void SetTimerEnabled(bool) override {}
  bool Saw(const std::string& text) const {
    for (const auto& l : bar1History)
      if (l == text) return true;
    return false;
  }
};

// A session's end that takes nothing but keep-alives (the simulated stack has no device).
class QuietMember : public datapath::UdpHub::Member {
 public:
  void OwnV6(std::uint8_t out[16]) override { std::memset(out, 0, 16); }
  bool Offloads() override { return false; }
  void Write(const datapath::VnetHdr*, const std::uint8_t*, std::size_t) override {}
  void Refused() override {}
};

}  // namespace v6tunnel::testing
