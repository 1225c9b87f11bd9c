// WinCrt: a scrolling character console of ConsoleColumns x ConsoleRows coloured cells with a
// cursor, scroll keys, a 64-key queue and line input. This is the pure model: the window it
// appears in is a TConsoleHost (ConsoleHost.h), which feeds the window's messages back through
// the On* members. The window opens on the first write, read or poll.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/ConsoleHost.h"
#include "util/short_string.h"

namespace v6tunnel {

struct TextRec;

enum TScrollBar : std::uint8_t { sbHorizontal = 0, sbVertical = 1 };

// Scroll-bar actions.
enum : std::uint8_t {
  saLineUp = 0,
  saLineDown = 1,
  saPageUp = 2,
  saPageDown = 3,
  saThumbPosition = 4,
  saThumbTrack = 5,
  saTop = 6,
  saBottom = 7,
  saEndScroll = 8,
};

// Virtual keys the console reacts to.
enum : std::uint8_t {
  vkCancel = 0x03,  // Ctrl+Break
  vkPrior = 0x21,
  vkNext = 0x22,
  vkEnd = 0x23,
  vkHome = 0x24,
  vkLeft = 0x25,
  vkUp = 0x26,
  vkRight = 0x27,
  vkDown = 0x28,
};

struct TScrollKey {
  std::uint8_t Key;
  bool Ctrl;
  TScrollBar Bar;
  std::uint8_t Action;
};
// Searched first to last by the key-down handler.
extern const TScrollKey ScrollKeyTable[12];

// Colour numbers 0-15 to entries of the default 20-colour system palette.
extern const std::uint8_t ConsolePalette[16];
// The default system palette as 0xRRGGBB.
extern const std::uint32_t SystemPalette[20];
inline std::uint32_t ConsoleRgb(unsigned colour) {
  return SystemPalette[ConsolePalette[colour & 15]];
}

constexpr std::int32_t kUseDefault = INT32_MIN;  // 80000000: let the system choose
struct TConsolePlacement {
  std::int32_t Left = kUseDefault, Top = kUseDefault, Width = kUseDefault, Height = kUseDefault;
};

// Pixels of the client area; Right and Bottom are exclusive.
struct TPixelRect {
  std::int32_t Left, Top, Right, Bottom;
  bool operator==(const TPixelRect&) const = default;
};

// System metrics for the size limits.
struct TWindowMetrics {
  int VScrollWidth, HScrollHeight, ScreenWidth, ScreenHeight, FrameWidth, FrameHeight,
      CaptionHeight;
};
struct TSizeLimits {
  int MaxWidth, MaxHeight, MinWidth, MinHeight;
  bool operator==(const TSizeLimits&) const = default;
};
// Never larger than the whole buffer (or the screen), never smaller than 16 x 4 cells.
TSizeLimits ConsoleSizeLimits(int columns, int rows, int cellWidth, int cellHeight,
                              const TWindowMetrics& m);

class TCellPainter {
 public:
  virtual ~TCellPainter() = default;
  // Draws `count` (1-80) characters of one attribute, top-left corner at (x, y).
  virtual void DrawRun(int x, int y, std::uint8_t attribute, const char* text, int count) = 0;
};

class TConsole {
 public:
  static constexpr int kKeyQueueSize = 64;

  explicit TConsole(TConsoleHost* host = nullptr);
  TConsole(const TConsole&) = delete;
  TConsole& operator=(const TConsole&) = delete;
  // Null selects the headless host. The host must outlive its use.
  void SetHost(TConsoleHost* host);
  TConsoleHost& Host() const { return *host_; }

  // Settings; a program may change them before the window opens.
  TConsolePlacement ConsolePlacement;
  std::int32_t ConsoleColumns = 80;
  std::int32_t ConsoleRows = 50;
  std::int32_t CursorColumn = 0, CursorRow = 0;  // row 0: top row as shown
  std::int32_t ViewColumn = 0, ViewRow = 0;      // cell at the window's top-left corner
  ShortString InactiveTitleFormat{"(Inactive %s)"};
  bool FollowCursor = true;
  bool CtrlZEndsInput = false;
  bool BreakKeysEnd = true;
  bool PumpAfterWrite = true;
  std::uint8_t TextAttribute = 0x0F;  // low 4 bits foreground, high 4 bits background
  ShortString ConsoleTitle;           // at most 79 characters

  // Window state.
  bool WindowCreated() const { return windowCreated_; }
  bool HasFocus() const { return hasFocus_; }
  bool WaitingForKey() const { return waitingForKey_; }
  std::int32_t TopLine() const { return topLine_; }
  int CellWidth() const { return cellWidth_; }
  int CellHeight() const { return cellHeight_; }
  int CellAscent() const { return cellAscent_; }
  int VisibleColumns() const { return visibleColumns_; }
  int VisibleRows() const { return visibleRows_; }
  int MaxViewColumn() const { return maxViewColumn_; }
  int MaxViewRow() const { return maxViewRow_; }
  // Columns and rows of the buffer in use (ConsoleColumns/Rows when it was made).
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  // The shown cell (low byte character, high byte attribute); 0 without a buffer.
  std::uint16_t CellAt(int column, int row) const;
  // Characters of a shown row, trailing blanks removed.
  std::string RowText(int row) const;
  // Cells drawn by OnPaint so far.
  std::uint64_t PaintedCells() const { return paintedCells_; }

  // Window operations.
  void OpenConsole();
  void ConsoleWrite(std::string_view bytes);
  void ConsoleWriteChar(char ch) { ConsoleWrite(std::string_view(&ch, 1)); }
  void RevealCursor();
  void ScrollView(int column, int row);
  void ScrollRequest(TScrollBar bar, int action, int thumb);
  void ShowConsoleCaret();
  void HideConsoleCaret();

  // Messages of the window, from the host.
  void SetCellMetrics(int width, int height, int ascent);
  void OnCreate();
  void OnPaint(const TPixelRect& paint, TCellPainter& painter);
  void OnSize(int width, int height);
  void OnKeyDown(std::uint8_t key, bool ctrl);
  void OnChar(char ch) { QueueKey(ch); }
  void OnSetFocus();
  void OnKillFocus();
  // The window is destroyed: buffer freed, cursor and view reset, quit message posted.
  void OnDestroy();
  // The window went away without a quit message (the toolkit shut down, or a test resets).
  void Reset();

  // Input.
  void QueueKey(char ch);
  int QueuedKeys() const { return queuedKeys_; }
  bool PollConsole();
  char ConsoleReadKey();
  // Line input with echo into buffer[0..capacity); returns the bytes stored.
  std::uint16_t ConsoleReadLine(char* buffer, std::uint16_t capacity);

  // Ends the program with exit code 255 after the inactive wait.
  [[noreturn]] void EndConsoleProgram();
  // At program end: title "(Inactive %s)", Close enabled, break keys off, wait for Close.
  void WaitWhileInactive();

  // The output stream bound to this console (its pending bytes are shown before the wait).
  void SetBoundOutput(TextRec* output) { boundOutput_ = output; }

 private:
  std::uint16_t* Row(int row) { return &cells_[((row + topLine_) % rows_) * columns_]; }
  std::uint16_t Blank() const { return static_cast<std::uint16_t>(TextAttribute << 8 | 32); }
  void NewLine(int& left, int& right);
  void InvalidateSpan(int left, int right);
  void SetScrollBars();
  void PaintCells(int firstColumn, int endColumn, int row, TCellPainter& painter);
  void ShowPendingOutput();
  void RegisterExitWait();

  TConsoleHost* host_;
  std::vector<std::uint16_t> cells_;
  int columns_ = 80, rows_ = 50;
  std::int32_t topLine_ = 0;
  bool windowCreated_ = false, hasFocus_ = false, waitingForKey_ = false;
  bool quitPosted_ = false;
  bool ended_ = false;  // the program has ended: no window opens again
  int cellWidth_ = 8, cellHeight_ = 16, cellAscent_ = 12;
  int visibleColumns_ = 0, visibleRows_ = 0, maxViewColumn_ = 0, maxViewRow_ = 0;
  std::uint64_t paintedCells_ = 0;
  char keyQueue_[kKeyQueueSize] = {};
  int queuedKeys_ = 0;
  TextRec* boundOutput_ = nullptr;
};

// The program's console (the one the standard streams are bound to).
TConsole& Console();

// "(Inactive %s)" with `title` for %s; "%%" gives "%", any other "%" stays as it is.
ShortString FormatInactiveTitle(std::string_view format, std::string_view title);

}  // namespace v6tunnel
