// A window host that records what the console asks of its window, delivers typed keys on the
// next poll, runs scripted events while the console waits, and turns the end of the program
// into a ProgramExit exception.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "console/WinCrt.h"

namespace v6tunnel {

struct ProgramExit {
  int code;
};

class RecordingHost : public TConsoleHost {
 public:
  // Client size given to the console when the window is made (default: the whole buffer).
  int clientWidth = 80 * 8, clientHeight = 50 * 16;
  int creates = 0, beeps = 0, invalidAll = 0, updates = 0, polls = 0, waits = 0;
  std::vector<TPixelRect> invalid;
  std::vector<std::pair<int, int>> scrolls;
  int hRange = -1, vRange = -1, hPos = -1, vPos = -1;
  bool caretShown = false;
  TPixelRect caret{};
  std::string title;
  bool closeEnabled = true;
  std::string typed;                        // delivered by the next poll
  std::deque<std::function<void()>> later;  // one per wait
  TConsole* console = nullptr;

  void CreateWindow(TConsole& c) override {
    ++creates;
    console = &c;
    c.SetCellMetrics(8, 16, 12);
    c.OnCreate();
    c.OnSize(clientWidth, clientHeight);
  }
  void Invalidate(const TPixelRect& r) override { invalid.push_back(r); }
  void InvalidateAll() override { ++invalidAll; }
  void ScrollClient(int dx, int dy) override { scrolls.emplace_back(dx, dy); }
  void UpdateNow() override { ++updates; }
  void SetScrollRange(TScrollBar bar, int max) override {
    (bar == sbHorizontal ? hRange : vRange) = max;
  }
  void SetScrollPos(TScrollBar bar, int pos) override { (bar == sbHorizontal ? hPos : vPos) = pos; }
  void ShowCaret(int x, int y, int w, int h) override {
    caretShown = true;
    caret = {x, y, x + w, y + h};
  }
  void HideCaret() override { caretShown = false; }
  void Beep() override { ++beeps; }
  void SetTitle(std::string_view t) override { title = std::string(t); }
  void SetCloseEnabled(bool on) override { closeEnabled = on; }
  void ProcessEvents() override {
    ++polls;
    std::string keys;
    keys.swap(typed);
    for (char ch : keys) console->OnChar(ch);
  }
  bool WaitEvents() override {
    ++waits;
    if (later.empty()) return false;
    auto event = std::move(later.front());
    later.pop_front();
    event();
    return true;
  }
  void ExitProgram(int code) override { throw ProgramExit{code}; }

  // Keys the user types later, `chunk` at a time, one chunk per wait.
  void TypeLater(const std::string& keys, std::size_t chunk = 32) {
    for (std::size_t i = 0; i < keys.size(); i += chunk) {
      later.push_back([this, part = keys.substr(i, chunk)] { typed += part; });
    }
  }

  // The user closes the window.
  void Close() { console->OnDestroy(); }
};

}  // namespace v6tunnel
