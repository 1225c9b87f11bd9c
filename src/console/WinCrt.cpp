// The console window's model: the cell ring, writing, painting, scrolling and the window's
// messages.
#include "console/WinCrt.h"

#include <algorithm>
#include <cstdlib>

namespace v6tunnel {

// The Ctrl state has to match exactly: Home alone goes to the left edge, while Ctrl+Home goes to
// the top row.
const TScrollKey ScrollKeyTable[12] = {
    {vkLeft, false, sbHorizontal, saLineUp}, {vkRight, false, sbHorizontal, saLineDown},
    {vkLeft, true, sbHorizontal, saPageUp},  {vkRight, true, sbHorizontal, saPageDown},
    {vkHome, false, sbHorizontal, saTop},    {vkEnd, false, sbHorizontal, saBottom},
    {vkUp, false, sbVertical, saLineUp},     {vkDown, false, sbVertical, saLineDown},
    {vkPrior, false, sbVertical, saPageUp},  {vkNext, false, sbVertical, saPageDown},
    {vkHome, true, sbVertical, saTop},       {vkEnd, true, sbVertical, saBottom},
};

// Each entry stays below 20, because ConsoleRgb uses it unchecked as an index into SystemPalette.
const std::uint8_t ConsolePalette[16] = {0, 4, 2, 6, 1, 5, 3, 7, 12, 16, 14, 18, 13, 17, 15, 19};

const std::uint32_t SystemPalette[20] = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080,
    0xC0C0C0, 0xC0DCC0, 0xA6CAF0, 0xFFFBF0, 0xA0A0A4, 0x808080, 0xFF0000,
    0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

TSizeLimits ConsoleSizeLimits(int columns, int rows, int cellWidth, int cellHeight,
                              const TWindowMetrics& m) {
  TSizeLimits l;
  // The screen caps the client part before the frames are added. With 80 columns of 8 pixels, a
  // 16-pixel bar, a 1920-pixel screen and 4-pixel frames this gives min(656, 1920) + 8 = 664.
  l.MaxWidth = std::min(m.VScrollWidth + columns * cellWidth, m.ScreenWidth) + 2 * m.FrameWidth;
  l.MaxHeight = std::min(m.HScrollHeight + rows * cellHeight + m.CaptionHeight, m.ScreenHeight) +
                2 * m.FrameHeight;
  l.MinWidth = m.VScrollWidth + 16 * cellWidth + 2 * m.FrameWidth;
  l.MinHeight = m.HScrollHeight + 4 * cellHeight + 2 * m.FrameHeight + m.CaptionHeight;
  return l;
}

// The headless host plays the messages a window would send, and their order matters: OnSize
// divides by the cell size, and the columns and rows multiplied here are settled by OnCreate. The
// client area covers the whole buffer (640 x 800 pixels by default), so the view never has to
// scroll.
void TConsoleHost::CreateWindow(TConsole& console) {
  console.SetCellMetrics(8, 16, 12);
  console.OnCreate();
  console.OnSize(console.Columns() * console.CellWidth(), console.Rows() * console.CellHeight());
}

void TConsoleHost::ExitProgram(int code) { std::exit(code); }

namespace {
TConsoleHost& HeadlessHost() {
  static TConsoleHost host;
  return host;
}
}  // namespace

TConsole::TConsole(TConsoleHost* host) : host_(host ? host : &HeadlessHost()) {}

void TConsole::SetHost(TConsoleHost* host) { host_ = host ? host : &HeadlessHost(); }

TConsole& Console() {
  // Because it is never deleted, the exit handler can still use it whatever order static objects
  // are destroyed in.
  static TConsole* console = new TConsole;  // lives until the process ends
  return *console;
}

std::uint16_t TConsole::CellAt(int column, int row) const {
  if (!windowCreated_ || column < 0 || column >= columns_ || row < 0 || row >= rows_) return 0;
  // Shown rows are mapped onto the ring: with 50 rows and topLine_ 3, shown row 48 is stored in
  // row (48 + 3) % 50 = 1.
  return cells_[((row + topLine_) % rows_) * columns_ + column];
}

std::string TConsole::RowText(int row) const {
  std::string s;
  for (int c = 0; c < columns_; ++c) s += static_cast<char>(CellAt(c, row) & 0xFF);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

void TConsole::OpenConsole() {
  // Once ended_ is set no window opens, so output written during shutdown is dropped instead of
  // bringing the console back.
  if (windowCreated_ || ended_) return;
  if (quitPosted_) EndConsoleProgram();  // the user closed the window while the program ran
  host_->CreateWindow(*this);
  if (!windowCreated_) {  // a host without a window: keep the buffer anyway
    OnCreate();
    OnSize(columns_ * cellWidth_, rows_ * cellHeight_);
  }
  RegisterExitWait();
}

// Cells are stored first and the changed span of the cursor row is invalidated once at the end, or
// by NewLine whenever the row is left. The row pointer must be fetched again after each NewLine,
// since the cursor then stands on another stored row.
void TConsole::ConsoleWrite(std::string_view bytes) {
  OpenConsole();
  if (!windowCreated_) return;  // the program has ended
  // The cursor fields are public and a program may set them to anything, so they are brought into
  // range before they index the buffer.
  CursorColumn = std::clamp(CursorColumn, 0, columns_ - 1);
  CursorRow = std::clamp(CursorRow, 0, rows_ - 1);
  const std::uint16_t attr = static_cast<std::uint16_t>(TextAttribute << 8);
  const std::uint16_t blank = attr | 32;
  // Left..Right: the changed cells of the cursor row.
  int left = CursorColumn, right = CursorColumn;
  std::uint16_t* row = Row(CursorRow);
  // Bytes are read as unsigned so that 128 to 255 count as printable instead of comparing as
  // negative.
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto end = p + bytes.size();
  while (p < end) {
    unsigned ch = *p++;
    if (ch >= 32) {
      int col = CursorColumn;
      left = std::min(left, col);
      row[col++] = static_cast<std::uint16_t>(attr | ch);
      while (p < end && col < columns_ && *p >= 32)
        row[col++] = static_cast<std::uint16_t>(attr | *p++);
      CursorColumn = col;
      right = std::max(right, col);
      // The line wraps as soon as its last column is filled, so the cursor never rests at
      // columns_. A line of exactly 80 characters followed by a line feed therefore leaves an
      // empty row below it.
      if (col == columns_) {
        NewLine(left, right);
        row = Row(CursorRow);
      }
      continue;
    }
    switch (ch) {
      case 7:
        host_->Beep();
        break;
      case 8:
        // Backspace stops at column 0 and does not return to the row above.
        if (CursorColumn > 0) {
          row[--CursorColumn] = blank;
          left = std::min(left, CursorColumn);
        }
        break;
      case 9:
        // Blanks are written up to the next multiple of 8: from column 5 they fill 5, 6 and 7, and
        // from column 8 they fill 8 to 15. A wrap sets the column to 0, which also ends the loop.
        do {
          left = std::min(left, CursorColumn);
          row[CursorColumn++] = blank;
          right = std::max(right, CursorColumn);
          if (CursorColumn == columns_) {
            NewLine(left, right);
            row = Row(CursorRow);
          }
        } while (CursorColumn % 8 != 0);
        break;
      case 10:
        NewLine(left, right);
        row = Row(CursorRow);
        break;
      case 13:
        CursorColumn = 0;
        break;
      default:  // other control bytes leave no trace
        break;
    }
  }
  InvalidateSpan(left, right);
  if (FollowCursor) RevealCursor();
}

void TConsole::NewLine(int& left, int& right) {
  // The span belongs to the row being left, so it is invalidated before CursorRow changes.
  InvalidateSpan(left, right);
  left = right = 0;
  CursorColumn = 0;
  if (++CursorRow == rows_) {
    CursorRow = rows_ - 1;
    // Advancing the ring scrolls without copying cells. The last shown row now maps to the storage
    // of the old top row, which still holds its text and must be blanked; every shown row has
    // moved, hence the full repaint.
    if (++topLine_ == rows_) topLine_ = 0;  // the top row leaves the buffer
    std::fill_n(Row(CursorRow), columns_, Blank());
    host_->InvalidateAll();
  }
}

void TConsole::InvalidateSpan(int left, int right) {
  if (left >= right) return;
  host_->Invalidate({(left - ViewColumn) * cellWidth_, (CursorRow - ViewRow) * cellHeight_,
                     (right - ViewColumn) * cellWidth_, (CursorRow + 1 - ViewRow) * cellHeight_});
}

// The view moves only as far as needed. With 40 visible columns and the view at 0, cursor column
// 50 gives max(11, 0) = 11, which puts the cursor in the last visible column; with the view at 20,
// cursor column 5 gives 5.
void TConsole::RevealCursor() {
  ScrollView(std::max(CursorColumn - visibleColumns_ + 1, std::min(ViewColumn, CursorColumn)),
             std::max(CursorRow - visibleRows_ + 1, std::min(ViewRow, CursorRow)));
}

void TConsole::ScrollView(int column, int row) {
  if (!windowCreated_) return;
  column = std::max(0, std::min(column, maxViewColumn_));
  row = std::max(0, std::min(row, maxViewRow_));
  if (column == ViewColumn && row == ViewRow) return;
  if (column != ViewColumn) host_->SetScrollPos(sbHorizontal, column);
  if (row != ViewRow) host_->SetScrollPos(sbVertical, row);
  host_->ScrollClient((ViewColumn - column) * cellWidth_, (ViewRow - row) * cellHeight_);
  // The new origin is stored before UpdateNow, because painting reads ViewColumn and ViewRow.
  ViewColumn = column;
  ViewRow = row;
  host_->UpdateNow();
}

void TConsole::ScrollRequest(TScrollBar bar, int action, int thumb) {
  const bool horizontal = bar == sbHorizontal;
  const int p = horizontal ? ViewColumn : ViewRow;
  // A horizontal page is half the window, a vertical page the full window. Results outside the
  // range are left to ScrollView to clamp, and an action not listed keeps the position, so nothing
  // moves.
  const int page = horizontal ? visibleColumns_ / 2 : visibleRows_;
  const int range = horizontal ? maxViewColumn_ : maxViewRow_;
  int v = p;
  switch (action) {
    case saLineUp:
      v = p - 1;
      break;
    case saLineDown:
      v = p + 1;
      break;
    case saPageUp:
      v = p - page;
      break;
    case saPageDown:
      v = p + page;
      break;
    case saThumbPosition:
      v = thumb;
      break;
    case saTop:
      v = 0;
      break;
    case saBottom:
      v = range;
      break;
    default:
      break;
  }
  if (horizontal) {
    ScrollView(v, ViewRow);
  } else {
    ScrollView(ViewColumn, v);
  }
}

void TConsole::ShowConsoleCaret() {
  host_->ShowCaret((CursorColumn - ViewColumn) * cellWidth_,
                   (CursorRow - ViewRow) * cellHeight_ + cellAscent_, cellWidth_, 2);
}

void TConsole::HideConsoleCaret() { host_->HideCaret(); }

void TConsole::SetCellMetrics(int width, int height, int ascent) {
  // Sizes are kept at 1 or more because OnSize and OnPaint divide by them.
  cellWidth_ = std::max(1, width);
  cellHeight_ = std::max(1, height);
  cellAscent_ = std::clamp(ascent, 0, cellHeight_);
}

void TConsole::OnCreate() {
  windowCreated_ = true;
  columns_ = std::max(1, ConsoleColumns);
  rows_ = std::max(1, ConsoleRows);
  // topLine_ survives Reset, and NewLine wraps it by testing for equality with rows_, so it must
  // start below the new row count.
  topLine_ %= rows_;
  cells_.assign(static_cast<std::size_t>(columns_) * rows_, Blank());
  if (!BreakKeysEnd) host_->SetCloseEnabled(false);
}

void TConsole::OnPaint(const TPixelRect& paint, TCellPainter& painter) {
  if (!windowCreated_) return;
  const int firstColumn = std::max(0, paint.Left / cellWidth_ + ViewColumn);
  // The right and bottom edges round up so that partly covered cells are drawn too: with 8-pixel
  // cells, Right = 17 gives (17 + 7) / 8 = 3, so columns 0 to 2.
  const int endColumn =
      std::min(columns_, (paint.Right + cellWidth_ - 1) / cellWidth_ + ViewColumn);
  const int firstRow = std::max(0, paint.Top / cellHeight_ + ViewRow);
  const int endRow = std::min(rows_, (paint.Bottom + cellHeight_ - 1) / cellHeight_ + ViewRow);
  if (firstColumn >= endColumn) return;
  for (int row = firstRow; row < endRow; ++row) PaintCells(firstColumn, endColumn, row, painter);
}

void TConsole::PaintCells(int firstColumn, int endColumn, int row, TCellPainter& painter) {
  const std::uint16_t* cells = Row(row);
  int x = (firstColumn - ViewColumn) * cellWidth_;
  const int y = (row - ViewRow) * cellHeight_;
  char text[80];
  for (int c = firstColumn; c < endColumn;) {
    const std::uint8_t attr = cells[c] >> 8;
    int n = 0;
    // A run ends at a change of attribute or at 80 characters, the size of text; 100 cells of one
    // attribute are drawn as 80 and then 20.
    while (c < endColumn && n < 80 && (cells[c] >> 8) == attr)
      text[n++] = static_cast<char>(cells[c++]);
    painter.DrawRun(x, y, attr, text, n);
    x += n * cellWidth_;
    paintedCells_ += n;
  }
}

void TConsole::OnSize(int width, int height) {
  const bool caret = hasFocus_ && waitingForKey_;
  // The caret is placed relative to the view, which may shift below, so it is hidden first and
  // shown again at its new place.
  if (caret) HideConsoleCaret();
  visibleColumns_ = std::max(0, width) / cellWidth_;
  visibleRows_ = std::max(0, height) / cellHeight_;
  maxViewColumn_ = std::max(0, columns_ - visibleColumns_);
  maxViewRow_ = std::max(0, rows_ - visibleRows_);
  ViewColumn = std::clamp(ViewColumn, 0, maxViewColumn_);
  ViewRow = std::clamp(ViewRow, 0, maxViewRow_);
  SetScrollBars();
  if (caret) ShowConsoleCaret();
}

void TConsole::SetScrollBars() {
  // A buffer that fits the window still gives its bar a range of 1, but ScrollView clamps to the
  // true limit of 0, so the view stays put.
  host_->SetScrollRange(sbHorizontal, std::max(1, maxViewColumn_));
  host_->SetScrollPos(sbHorizontal, ViewColumn);
  host_->SetScrollRange(sbVertical, std::max(1, maxViewRow_));
  host_->SetScrollPos(sbVertical, ViewRow);
}

void TConsole::OnKeyDown(std::uint8_t key, bool ctrl) {
  if (BreakKeysEnd && key == vkCancel) EndConsoleProgram();
  for (const TScrollKey& k : ScrollKeyTable) {
    if (k.Key == key && k.Ctrl == ctrl) {
      ScrollRequest(k.Bar, k.Action, 0);
      return;
    }
  }
}

void TConsole::OnSetFocus() {
  hasFocus_ = true;
  if (waitingForKey_) ShowConsoleCaret();
}

void TConsole::OnKillFocus() {
  if (waitingForKey_) HideConsoleCaret();
  hasFocus_ = false;
}

void TConsole::OnDestroy() {
  // Reset clears quitPosted_, so the flag must be set after it.
  Reset();
  quitPosted_ = true;
}

void TConsole::Reset() {
  cells_.clear();
  cells_.shrink_to_fit();
  CursorColumn = CursorRow = ViewColumn = ViewRow = 0;
  windowCreated_ = false;
  hasFocus_ = false;
  quitPosted_ = false;
}

}  // namespace v6tunnel
