// The window services the console model needs: a window that shows the cell buffer, its
// scroll bars and caret, and the thread's message queue. The base class is the headless host:
// no window, the whole buffer "visible", nothing to wait for.
#pragma once

#include <cstdint>
#include <string_view>

namespace v6tunnel {

class TConsole;
struct TPixelRect;
enum TScrollBar : std::uint8_t;

class TConsoleHost {
 public:
  virtual ~TConsoleHost() = default;

  // Creates and shows the window for `console`: reports the cell metrics (SetCellMetrics),
  // then OnCreate, then OnSize with the client size, then paints at once.
  virtual void CreateWindow(TConsole& console);

  // Marks pixels of the client area for repainting (without erasing).
  virtual void Invalidate(const TPixelRect&) {}
  virtual void InvalidateAll() {}
  // Scrolls the client area's pixels by (dx, dy); the uncovered part becomes invalid.
  virtual void ScrollClient(int /*dx*/, int /*dy*/) {}
  // Paints the invalid part of the client area now.
  virtual void UpdateNow() {}

  // Scroll bar range 0..max (set without redrawing) and position (set with redrawing).
  virtual void SetScrollRange(TScrollBar, int /*max*/) {}
  virtual void SetScrollPos(TScrollBar, int /*pos*/) {}

  // The caret: a rectangle in client pixels.
  virtual void ShowCaret(int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}
  virtual void HideCaret() {}

  virtual void Beep() {}
  virtual void SetTitle(std::string_view) {}
  // Enables or disables (and greys) the window's Close command.
  virtual void SetCloseEnabled(bool) {}

  // Handles every pending message of the thread.
  virtual void ProcessEvents() {}
  // Blocks until a message arrives (it may handle it too); false when none can ever arrive.
  virtual bool WaitEvents() { return false; }
  // Ends the program with `code`; must not return (the default calls std::exit).
  virtual void ExitProgram(int code);
};

}  // namespace v6tunnel
