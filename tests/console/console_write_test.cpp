// Writing into the cell ring: control characters, wrapping, the turning ring and the cells
// marked for repainting.
#include <gtest/gtest.h>

#include <string>

#include "console/WinCrt.h"
#include "console_fixture.h"

namespace v6tunnel {
namespace {

// Writes byte strings to a console and checks the shown rows, the cursor, the beeps and the areas
// marked for repainting. Two tables drive the parameterized tests, with a new host and console for
// every case, so no state passes between them. The first write opens the console, so settings that
// shape the buffer must come before it. Rows are numbered from the top of the shown text, not by
// their place in the ring, and a cell holds its attribute in the high byte and its character in
// the low one.
struct WriteCase {
  const char* name;
  std::string input;
  std::vector<std::string> rows;  // rows 0.. as shown, trailing blanks removed
  int column, row;                // cursor afterwards
  int beeps;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ConsoleWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ConsoleWrite, LeavesCellsAndCursor) {
  const WriteCase& c = GetParam();
  RecordingHost host;
  TConsole console(&host);
  console.ConsoleWrite(c.input);
  // Rows beyond the listed ones are not checked, so a case ends its list with an empty string
  // where the row below has to be blank.
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    EXPECT_EQ(console.RowText(static_cast<int>(r)), c.rows[r]) << "row " << r;
  }
  EXPECT_EQ(console.CursorColumn, c.column);
  EXPECT_EQ(console.CursorRow, c.row);
  EXPECT_EQ(host.beeps, c.beeps);
}

// Gathers the 32 - 5 = 27 control bytes that have no effect. Byte 0 is among them, which a
// std::string can hold but a C string would take as its end.
std::string Ignored() {
  std::string s;
  for (int b = 0; b < 32; ++b) {
    if (b != 7 && b != 8 && b != 9 && b != 10 && b != 13) s += static_cast<char>(b);
  }
  return s;
}

// Tab stops are 8 columns apart: from column 3 a tab goes to 8, from 8 to 16, and from 79 it wraps
// to column 0 of the next row. A full row wraps as soon as its 80th character is written, so a CR
// LF after it moves down once more and leaves row 1 empty. Backspace stops at column 0 and does
// not climb to the row above.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleWrite,
    ::testing::Values(
        WriteCase{"CarriageReturnOverwrites", "AB\rC", {"CB", ""}, 1, 0, 0},
        WriteCase{"LineFeedAlone", "\n", {"", ""}, 0, 1, 0},
        WriteCase{"LineFeedReturnsToColumnZero", "abc\nd", {"abc", "d"}, 1, 1, 0},
        WriteCase{"TabAtZero", "\t", {""}, 8, 0, 0},
        WriteCase{"TabAfterText", "abc\tx", {"abc     x"}, 9, 0, 0},
        WriteCase{"TabAtEightGoesToSixteen", "12345678\t", {"12345678"}, 16, 0, 0},
        WriteCase{
            "TabAtLastColumn", std::string(79, 'a') + "\t", {std::string(79, 'a'), ""}, 0, 1, 0},
        WriteCase{"BackspaceAtZero", "\b", {""}, 0, 0, 0},
        WriteCase{"BackspaceBlanksLeftCell", "ab\b", {"a"}, 1, 0, 0},
        WriteCase{"BackspaceStaysOnRow", "a\nb\b\b", {"a", ""}, 0, 1, 0},
        WriteCase{"IgnoredBytes", Ignored(), {""}, 0, 0, 0},
        WriteCase{"BellOnlyBeeps", "\a\a", {""}, 0, 0, 2},
        WriteCase{"EightyCharsThenCrLf",
                  std::string(80, 'x') + "\r\n",
                  {std::string(80, 'x'), "", ""},
                  0,
                  2,
                  0},
        WriteCase{
            "EightyCharsWrapAtOnce", std::string(80, 'x'), {std::string(80, 'x'), ""}, 0, 1, 0},
        WriteCase{"HighBytesAreCharacters", "\xE9\xFF", {"\xE9\xFF"}, 2, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleWriteCells, CellsTakeTextAttribute) {
  TConsole console;
  // Opened before the attribute changes, so the buffer's blanks differ from those the tab writes.
  console.OpenConsole();  // blanks in 0F
  console.TextAttribute = 0x1E;
  console.ConsoleWrite("A\t");
  EXPECT_EQ(console.CellAt(0, 0), 0x1E00 | 'A');
  // The tab does write cells: columns 1 to 7 become blanks in 1E, and column 8, where the cursor
  // lands, is left alone.
  for (int c = 1; c < 8; ++c) EXPECT_EQ(console.CellAt(c, 0), 0x1E20) << c;
  EXPECT_EQ(console.CellAt(8, 0), 0x0F20);  // untouched blank of the new buffer
}

TEST(ConsoleWriteCells, BackspaceBlanksWithTextAttribute) {
  TConsole console;
  console.ConsoleWrite("ab");
  // Changed between the writes to show that the erased cell takes the current attribute while its
  // neighbour keeps the old one.
  console.TextAttribute = 0x40;
  console.ConsoleWrite("\b");
  EXPECT_EQ(console.CellAt(1, 0), 0x4020);
  EXPECT_EQ(console.CellAt(0, 0), 0x0F00 | 'a');
}

// With every line ended by CR LF, the 50th line end turns the ring by one row.
TEST(ConsoleRing, FiftiethLineEndTurnsTheRing) {
  RecordingHost host;
  TConsole console(&host);
  // 49 line ends take the cursor from row 0 to row 49, the last one, without turning the ring.
  for (int i = 1; i <= 49; ++i) console.ConsoleWrite("line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(console.TopLine(), 0);
  EXPECT_EQ(console.RowText(0), "line 1");
  EXPECT_EQ(host.invalidAll, 0);
  console.ConsoleWrite("line 50\r\n");
  EXPECT_EQ(console.TopLine(), 1);
  // A turn shifts every shown row, so the whole window is marked.
  EXPECT_EQ(host.invalidAll, 1);
  EXPECT_EQ(console.RowText(0), "line 2");
  EXPECT_EQ(console.RowText(48), "line 50");
  EXPECT_EQ(console.RowText(49), "");
  EXPECT_EQ(console.CursorRow, 49);
  EXPECT_EQ(console.CursorColumn, 0);
}

TEST(ConsoleRing, TurnsAllTheWayRound) {
  TConsole console;
  console.TextAttribute = 0x07;
  for (int i = 1; i <= 149; ++i) console.ConsoleWrite("n" + std::to_string(i) + "\n");
  EXPECT_EQ(console.TopLine(), 100 % 50);
  EXPECT_EQ(console.RowText(0), "n101");
  EXPECT_EQ(console.RowText(48), "n149");
  EXPECT_EQ(console.CellAt(5, 49), 0x0720);  // the new row is blanked in TextAttribute
}

// The rectangles marked for repainting cover every cell that changed, and only those.
struct SpanCase {
  const char* name;
  std::string before;  // written first (its marks are dropped)
  std::string write;
  std::vector<TPixelRect> rects;  // cells of 8 x 16 pixels
};
void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class ConsoleSpans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(ConsoleSpans, MarkChangedCells) {
  const SpanCase& c = GetParam();
  RecordingHost host;
  TConsole console(&host);
  // This write also opens the window. Clearing the list afterwards leaves just the marks of the
  // write under test.
  console.ConsoleWrite(c.before);
  host.invalid.clear();
  console.ConsoleWrite(c.write);
  EXPECT_EQ(host.invalid, c.rects);
}

// Each row touched gets its own rectangle. A tab from column 1 marks columns 1 to 7, which is
// pixels 8 to 64. After "AB" the write "\rC" marks from column 0 to the old cursor column 2, so 16
// pixels. Moving the cursor alone, or writing ignored bytes, marks nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleSpans,
    ::testing::Values(SpanCase{"OneCharacter", "", "A", {{0, 0, 8, 16}}},
                      SpanCase{"AfterText", "ab", "c", {{16, 0, 24, 16}}},
                      // A carriage return in an earlier write: the overwritten first cells
                      // are repainted.
                      SpanCase{"CarriageReturnThenOverwrite", "AB", "\rC", {{0, 0, 16, 16}}},
                      SpanCase{"CarriageReturnOnly", "AB", "\r", {}},
                      SpanCase{"Backspace", "abc", "\b", {{16, 0, 24, 16}}},
                      SpanCase{"TwoRows", "", "ab\ncd", {{0, 0, 16, 16}, {0, 16, 16, 32}}},
                      SpanCase{"Tab", "a", "\t", {{8, 0, 64, 16}}},
                      SpanCase{"Ignored", "a", "\x01\x02", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleSpansView, MarksAreRelativeToTheView) {
  RecordingHost host;
  host.clientWidth = 20 * 8;
  host.clientHeight = 10 * 16;
  TConsole console(&host);
  console.FollowCursor = false;
  console.OpenConsole();
  console.ScrollView(5, 2);
  host.invalid.clear();
  // With the view at column 5, row 2, cell 6, 3 is the second visible one in both directions, so
  // its rectangle starts at 1 * 8, 1 * 16.
  console.CursorColumn = 6;
  console.CursorRow = 3;
  console.ConsoleWrite("x");
  ASSERT_EQ(host.invalid.size(), 1u);
  EXPECT_EQ(host.invalid[0], (TPixelRect{8, 16, 16, 32}));
}

TEST(ConsoleOpen, FirstWriteOpensOnce) {
  RecordingHost host;
  TConsole console(&host);
  EXPECT_FALSE(console.WindowCreated());
  // Even an empty write opens the window; the next write must reuse it.
  console.ConsoleWrite("");
  EXPECT_TRUE(console.WindowCreated());
  console.ConsoleWrite("more");
  EXPECT_EQ(host.creates, 1);
  EXPECT_EQ(console.RowText(0), "more");
}

TEST(ConsoleOpen, CloseCommandDisabledWhileBreakKeysOff) {
  for (bool breakKeys : {true, false}) {
    RecordingHost host;
    TConsole console(&host);
    // Set before opening, because opening passes the setting on to the host.
    console.BreakKeysEnd = breakKeys;
    console.OpenConsole();
    EXPECT_EQ(host.closeEnabled, breakKeys);
  }
}

TEST(ConsoleOpen, BufferFollowsSettings) {
  TConsole console;
  console.ConsoleColumns = 20;
  console.ConsoleRows = 3;
  // Four lines in three rows turn the ring once, so "1" is lost.
  console.ConsoleWrite("1\n2\n3\n4");
  EXPECT_EQ(console.RowText(0), "2");
  EXPECT_EQ(console.RowText(2), "4");
  // The cursor stands at column 1 after "4". The 18 letters fill columns 1 to 18 and z takes the
  // last one, 19. The wrap after z turns the ring again, so "2" goes and w starts the bottom row.
  console.ConsoleWrite(std::string(18, 'y') + "zw");  // z fills the row, w starts the next
  EXPECT_EQ(console.RowText(0), "3");
  EXPECT_EQ(console.RowText(1), "4" + std::string(18, 'y') + "z");
  EXPECT_EQ(console.RowText(2), "w");
}

TEST(ConsoleOpen, CursorSetOutsideTheBufferIsClamped) {
  TConsole console;
  console.OpenConsole();
  // Column 500 is brought down to 79 and row -3 up to 0. Writing in the last column then wraps,
  // which is why the cursor ends on row 1.
  console.CursorColumn = 500;
  console.CursorRow = -3;
  console.ConsoleWrite("q");
  EXPECT_EQ(console.CellAt(79, 0) & 0xFF, 'q');
  EXPECT_EQ(console.CursorRow, 1);
}

}  // namespace
}  // namespace v6tunnel
