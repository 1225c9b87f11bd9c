// The view arithmetic: visible cells, scroll bar ranges, clamping, scroll keys and requests,
// revealing the cursor, painting runs and the window's size limits.
#include <gtest/gtest.h>

#include <string>

#include "console/WinCrt.h"
#include "console_fixture.h"

namespace v6tunnel {
namespace {

// A console of 80 x 50 cells of 8 x 16 pixels in a client area of the given pixels.
struct ViewFixture {
  // Declared before the console, which keeps a pointer to it; members are destroyed in reverse
  // order, so the host outlives the console.
  RecordingHost host;
  TConsole console{&host};
  // The client size has to be in place before OpenConsole, since the visible cells and scroll
  // ranges follow from it.
  ViewFixture(int width, int height) {
    host.clientWidth = width;
    host.clientHeight = height;
    console.OpenConsole();
  }
};

// Visible cells are the client size divided by 8 x 16, rounded down: 167 / 8 gives 20 and 175 / 16
// gives 10. The furthest view position is the buffer size less the visible cells, never below 0:
// 80 - 20 = 60 and 50 - 10 = 40. The range given to a scroll bar is that limit, but at least 1.
TEST(ConsoleSize, VisibleCellsAndRanges) {
  struct Case {
    int width, height;
    int visibleColumns, visibleRows, maxColumn, maxRow, hRange, vRange;
  } cases[] = {
      {160, 160, 20, 10, 60, 40, 60, 40},
      {167, 175, 20, 10, 60, 40, 60, 40},  // partial cells do not count
      {640, 800, 80, 50, 0, 0, 1, 1},      // the whole buffer: both bars still shown
      {1000, 1000, 125, 62, 0, 0, 1, 1},
      {0, 0, 0, 0, 80, 50, 80, 50},
  };
  for (const Case& c : cases) {
    ViewFixture f(c.width, c.height);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(f.console.VisibleColumns(), c.visibleColumns);
    EXPECT_EQ(f.console.VisibleRows(), c.visibleRows);
    EXPECT_EQ(f.console.MaxViewColumn(), c.maxColumn);
    EXPECT_EQ(f.console.MaxViewRow(), c.maxRow);
    EXPECT_EQ(f.host.hRange, c.hRange);
    EXPECT_EQ(f.host.vRange, c.vRange);
    EXPECT_EQ(f.host.hPos, 0);
    EXPECT_EQ(f.host.vPos, 0);
  }
}

// The view starts at the old limits. If resizing left it at column 60, a window of 40 columns
// would reach column 99, past the 80 in the buffer.
TEST(ConsoleSize, GrowingTheWindowPullsTheViewBack) {
  ViewFixture f(160, 160);
  f.console.ScrollView(60, 40);
  f.console.OnSize(320, 400);  // 40 x 25 visible: at most 40, 25
  EXPECT_EQ(f.console.ViewColumn, 40);
  EXPECT_EQ(f.console.ViewRow, 25);
  EXPECT_EQ(f.host.hPos, 40);
  EXPECT_EQ(f.host.vRange, 25);
}

// One key press, given as the view before it, the key with its Ctrl state, and the view wanted
// afterwards.
struct KeyCase {
  const char* name;
  int column, row;  // view before
  std::uint8_t key;
  bool ctrl;
  int wantColumn, wantRow;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ConsoleScrollKeys : public ::testing::TestWithParam<KeyCase> {};

// A 20 x 10 window on the 80 x 50 buffer: page is 10 columns, 10 rows.
TEST_P(ConsoleScrollKeys, MoveTheView) {
  const KeyCase& c = GetParam();
  ViewFixture f(160, 160);
  // Moves to the starting view first. The bar positions are compared too, so a key that moved the
  // view without its scroll bar would fail.
  f.console.ScrollView(c.column, c.row);
  f.console.OnKeyDown(c.key, c.ctrl);
  EXPECT_EQ(f.console.ViewColumn, c.wantColumn);
  EXPECT_EQ(f.console.ViewRow, c.wantRow);
  EXPECT_EQ(f.host.hPos, c.wantColumn);
  EXPECT_EQ(f.host.vPos, c.wantRow);
}

// Ctrl with Left or Right moves by half the visible width, 10 columns: 15 becomes 5, while 3 stops
// at 0 and 55 + 10 stops at 60. A page is the 10 visible rows, so 35 + 10 stops at 40. Home and
// End act on columns alone and on rows with Ctrl. Ctrl+Up and a key outside the table leave the
// view as it was.
INSTANTIATE_TEST_SUITE_P(Table, ConsoleScrollKeys,
                         ::testing::Values(KeyCase{"Left", 5, 5, vkLeft, false, 4, 5},
                                           KeyCase{"LeftAtZero", 0, 5, vkLeft, false, 0, 5},
                                           KeyCase{"Right", 5, 5, vkRight, false, 6, 5},
                                           KeyCase{"CtrlLeftHalfWidth", 15, 5, vkLeft, true, 5, 5},
                                           KeyCase{"CtrlLeftClamps", 3, 5, vkLeft, true, 0, 5},
                                           KeyCase{"CtrlRightHalfWidth", 5, 5, vkRight, true, 15,
                                                   5},
                                           KeyCase{"CtrlRightClamps", 55, 5, vkRight, true, 60, 5},
                                           KeyCase{"HomeFirstColumn", 30, 7, vkHome, false, 0, 7},
                                           KeyCase{"EndLastColumns", 0, 7, vkEnd, false, 60, 7},
                                           KeyCase{"Up", 5, 5, vkUp, false, 5, 4},
                                           KeyCase{"Down", 5, 5, vkDown, false, 5, 6},
                                           KeyCase{"DownAtBottom", 5, 40, vkDown, false, 5, 40},
                                           KeyCase{"PageUp", 5, 25, vkPrior, false, 5, 15},
                                           KeyCase{"PageDown", 5, 5, vkNext, false, 5, 15},
                                           KeyCase{"PageDownClamps", 5, 35, vkNext, false, 5, 40},
                                           KeyCase{"CtrlHomeTop", 5, 25, vkHome, true, 5, 0},
                                           KeyCase{"CtrlEndLastRows", 5, 0, vkEnd, true, 5, 40},
                                           KeyCase{"CtrlUpHasNoEntry", 5, 5, vkUp, true, 5, 5},
                                           KeyCase{"OtherKey", 5, 5, 0x41, false, 5, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleScroll, ThumbPositionIsClamped) {
  ViewFixture f(160, 160);
  // The cases run in order on one console, so each row expects the view left by the one before.
  // Position 99 is cut to 60 and -4 to 0. Thumb tracking and the end of scrolling change nothing:
  // row 12 stays although the thumb says 30. Top and bottom ignore the thumb value and go to the
  // limits of the bar they name.
  struct Case {
    TScrollBar bar;
    int action, thumb, column, row;
  } cases[] = {
      {sbHorizontal, saThumbPosition, 33, 33, 0}, {sbHorizontal, saThumbPosition, 99, 60, 0},
      {sbVertical, saThumbPosition, -4, 60, 0},   {sbVertical, saThumbPosition, 12, 60, 12},
      {sbVertical, saThumbTrack, 30, 60, 12},     {sbVertical, saEndScroll, 30, 60, 12},
      {sbVertical, saBottom, 0, 60, 40},          {sbHorizontal, saTop, 0, 0, 40},
  };
  for (const auto& c : cases) {
    f.console.ScrollRequest(c.bar, c.action, c.thumb);
    EXPECT_EQ(f.console.ViewColumn, c.column) << c.action << " " << c.thumb;
    EXPECT_EQ(f.console.ViewRow, c.row) << c.action << " " << c.thumb;
  }
}

TEST(ConsoleScroll, ScrollsPixelsAndPaintsAtOnce) {
  ViewFixture f(160, 160);
  // No valid scroll position is -1, so a bar still holding it later was not touched.
  f.host.hPos = f.host.vPos = -1;
  f.console.ScrollView(3, 2);
  ASSERT_EQ(f.host.scrolls.size(), 1u);
  // The contents move against the view: 3 columns right is -3 * 8 = -24 pixels, and 2 rows down is
  // -2 * 16 = -32.
  EXPECT_EQ(f.host.scrolls[0], std::make_pair(-24, -32));
  EXPECT_EQ(f.host.hPos, 3);
  EXPECT_EQ(f.host.vPos, 2);
  EXPECT_EQ(f.host.updates, 1);
  f.host.hPos = f.host.vPos = -1;
  f.console.ScrollView(3, 0);  // only the bar whose value changes is set
  EXPECT_EQ(f.host.hPos, -1);
  EXPECT_EQ(f.host.vPos, 0);
  EXPECT_EQ(f.host.scrolls.back(), std::make_pair(0, 32));
  f.console.ScrollView(3, -8);  // clamps to the current view: nothing at all
  EXPECT_EQ(f.host.scrolls.size(), 2u);
  EXPECT_EQ(f.host.updates, 2);
}

TEST(ConsoleScroll, NothingWithoutAWindow) {
  RecordingHost host;
  TConsole console(&host);
  // Without a window the request is dropped. It is not remembered for a later opening, and the
  // view stays at 0.
  console.ScrollView(5, 5);
  EXPECT_EQ(console.ViewColumn, 0);
  EXPECT_TRUE(host.scrolls.empty());
}

TEST(ConsoleScroll, WritingRevealsTheCursor) {
  ViewFixture f(160, 160);
  // Leaves the cursor at column 25, row 15. The view moves just far enough to make that the last
  // visible column and row, which is 6 in both directions.
  f.console.ConsoleWrite(std::string(15, '\n') + std::string(25, 'x'));
  EXPECT_EQ(f.console.ViewColumn, 25 - 20 + 1);
  EXPECT_EQ(f.console.ViewRow, 15 - 10 + 1);
  // Column 0 lies left of the view, so the columns scroll back. Row 15 is still within visible
  // rows 6 to 15, so the view row stays.
  f.console.ConsoleWrite("\r");
  EXPECT_EQ(f.console.ViewColumn, 0);
  EXPECT_EQ(f.console.ViewRow, 6);
}

TEST(ConsoleScroll, FollowCursorOff) {
  ViewFixture f(160, 160);
  f.console.FollowCursor = false;
  f.console.ConsoleWrite(std::string(15, '\n') + std::string(25, 'x'));
  EXPECT_EQ(f.console.ViewColumn, 0);
  EXPECT_EQ(f.console.ViewRow, 0);
  // An explicit call reveals the cursor even though automatic following is off.
  f.console.RevealCursor();
  EXPECT_EQ(f.console.ViewColumn, 6);
  EXPECT_EQ(f.console.ViewRow, 6);
}

// Paints into a list of runs.
struct RunRecorder : TCellPainter {
  struct Run {
    int x, y;
    std::uint8_t attr;
    std::string text;
    // Needed to compare whole vectors of runs in one expectation.
    bool operator==(const Run&) const = default;
  };
  std::vector<Run> runs;
  void DrawRun(int x, int y, std::uint8_t attr, const char* text, int count) override {
    // The text arrives as a pointer and a count, so it is copied by length and does not depend on
    // a terminating zero.
    runs.push_back({x, y, attr, std::string(text, count)});
  }
};

// The attribute is cast to int because a stream would print an 8-bit value as a character.
void PrintTo(const RunRecorder::Run& r, std::ostream* os) {
  *os << "{" << r.x << "," << r.y << "," << int(r.attr) << ",\"" << r.text << "\"}";
}

// The left and top edges round down to a cell, the right and bottom edges round up. Pixels 4 to 12
// by 8 to 24 touch two columns and two rows, so 4 cells. Pixels 150 to 170 touch columns 18 to 21,
// also 4 cells, although just 20 columns fit whole. A rectangle without width paints nothing.
TEST(ConsolePaint, RectangleToCells) {
  struct Case {
    TPixelRect rect;
    int cells;
  } cases[] = {
      {{0, 0, 8, 16}, 1},      {{0, 0, 1, 1}, 1},  {{4, 8, 12, 24}, 4},    {{8, 16, 16, 32}, 1},
      {{0, 0, 160, 160}, 200}, {{0, 0, 0, 16}, 0}, {{150, 0, 170, 16}, 4},  // a partial cell at the
                                                                            // right edge is drawn
                                                                            // when in the buffer
  };
  for (const Case& c : cases) {
    ViewFixture f(160, 160);
    RunRecorder r;
    // The counter runs on over the console's life, so the test compares the difference.
    const auto before = f.console.PaintedCells();
    f.console.OnPaint(c.rect, r);
    EXPECT_EQ(f.console.PaintedCells() - before, static_cast<std::uint64_t>(c.cells))
        << c.rect.Left << "," << c.rect.Top << "," << c.rect.Right << "," << c.rect.Bottom;
  }
}

TEST(ConsolePaint, RunsOfOneAttributeAtMostEighty) {
  RecordingHost host;
  host.clientWidth = 100 * 8;
  TConsole console(&host);
  // Set before the first write, because that write opens the console and fixes the buffer's size.
  console.ConsoleColumns = 100;
  console.FollowCursor = false;
  console.ConsoleWrite("AAA");
  console.TextAttribute = 0x1E;
  console.ConsoleWrite("BB");
  RunRecorder r;
  console.OnPaint({0, 0, 800, 32}, r);
  using Run = RunRecorder::Run;
  // A run ends where the attribute changes or after 80 cells. Row 0 has 3 + 2 written cells and 95
  // blanks, split into 80 and 15; the x values are 3 * 8 = 24, 5 * 8 = 40 and 40 + 80 * 8 = 680.
  // Row 1 has 100 blanks, split into 80 and 20.
  const std::vector<Run> want = {
      {0, 0, 0x0F, "AAA"},
      {24, 0, 0x1E, "BB"},
      {40, 0, 0x0F, std::string(80, ' ')},
      {680, 0, 0x0F, std::string(15, ' ')},
      {0, 16, 0x0F, std::string(80, ' ')},
      {640, 16, 0x0F, std::string(20, ' ')},
  };
  EXPECT_EQ(r.runs, want);
}

TEST(ConsolePaint, FollowsTheViewAndTheRing) {
  ViewFixture f(160, 160);
  // 60 line ends in 50 rows turn the ring 60 - 49 = 11 times, so shown row 40 holds "r51". Columns
  // 1 and 2 of it are "51".
  for (int i = 0; i < 60; ++i) f.console.ConsoleWrite("r" + std::to_string(i) + "\n");
  ASSERT_EQ(f.console.ViewRow, 40);
  f.console.ScrollView(1, 40);
  RunRecorder r;
  f.console.OnPaint({0, 0, 16, 16}, r);  // shown row 40, buffer columns 1 and 2
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].text, f.console.RowText(40).substr(1, 2));
  EXPECT_EQ(r.runs[0].text, "51");
}

TEST(ConsoleSizeLimits, WholeBufferOrScreen) {
  const TWindowMetrics big{17, 17, 1920, 1080, 4, 4, 20};
  // The largest width is 80 * 8 + 17 + 2 * 4 = 665 and the largest height 50 * 16 + 17 + 2 * 4 +
  // 20 = 845.
  EXPECT_EQ(ConsoleSizeLimits(80, 50, 8, 16, big), (TSizeLimits{665, 845, 153, 109}));
  const TWindowMetrics small{17, 17, 640, 480, 4, 4, 20};
  // On a screen smaller than the buffer the upper limits become 640 + 8 and 480 + 8; the lower
  // limits do not change.
  EXPECT_EQ(ConsoleSizeLimits(80, 50, 8, 16, small), (TSizeLimits{648, 488, 153, 109}));
}

TEST(ConsoleCaret, UnderlineOnTheBaseLine) {
  ViewFixture f(160, 160);
  // Puts the cursor at column 3, row 2, so its cell starts at pixel 24, 32. The caret is one cell
  // wide and covers pixel rows 12 and 13 of that cell.
  f.console.ConsoleWrite("\n\nabc");
  f.console.ShowConsoleCaret();
  EXPECT_TRUE(f.host.caretShown);
  EXPECT_EQ(f.host.caret, (TPixelRect{24, 32 + 12, 32, 32 + 14}));
  f.console.HideConsoleCaret();
  EXPECT_FALSE(f.host.caretShown);
}

TEST(ConsolePalette, PcTextModeColours) {
  // Red is in the high byte and blue in the low one: entry 1 is dark blue, 0x000080. Entry 7 is
  // lighter than entry 8.
  const std::uint32_t want[16] = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080,
                                  0x808000, 0xC0C0C0, 0x808080, 0x0000FF, 0x00FF00, 0x00FFFF,
                                  0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
  for (unsigned c = 0; c < 16; ++c) EXPECT_EQ(ConsoleRgb(c), want[c]) << c;
}

}  // namespace
}  // namespace v6tunnel
