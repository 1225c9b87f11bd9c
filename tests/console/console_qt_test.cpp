// The console window in Qt (offscreen when there is no display): painted cells and colours,
// scroll bars, keys typed into the window arriving through line input and std::cin, closing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <iostream>
#include <string>

#include "console/ConsoleStream.h"
#include "console/WinCrt.h"
#include "console/qt/QtConsoleHost.h"
#include "console_fixture.h"

namespace v6tunnel {
namespace {

// Ends the program by exception rather than by exit, outside the window's event handlers.
class TestQtHost : public TQtConsoleHost {
 public:
  void ExitProgram(int code) override { throw ProgramExit{code}; }
};

struct QtConsole : ::testing::Test {
  // Declared before the console, which holds a pointer to it: members are destroyed in reverse
  // order, so the host outlives the console.
  TestQtHost host;
  TConsole console{&host};
  ~QtConsole() override {
    // Runs while console and host both still exist. There is no view in tests that opened no
    // window.
    if (host.View()) host.View()->hide();
  }
  TConsoleView& View() { return *host.View(); }
  QImage Grab() { return View().viewport()->grab().toImage(); }
  // The colour of the pixel at (dx, dy) inside shown cell (column, row).
  QRgb Pixel(const QImage& image, int column, int row, int dx = 0, int dy = 0) {
    // Column and row count from the start of the buffer, so the view's offset is taken off first;
    // the cell has to be in view, or the point falls outside the image.
    const int x = (column - console.ViewColumn) * console.CellWidth() + dx;
    const int y = (row - console.ViewRow) * console.CellHeight() + dy;
    // Drops the alpha byte, which lets callers compare with plain 0xRRGGBB values.
    return image.pixel(x, y) & 0xFFFFFF;
  }
  // Pixels of one colour inside a cell.
  int CountInCell(const QImage& image, int column, int row, QRgb colour) {
    int n = 0;
    for (int dy = 0; dy < console.CellHeight(); ++dy) {
      for (int dx = 0; dx < console.CellWidth(); ++dx)
        n += Pixel(image, column, row, dx, dy) == colour;
    }
    return n;
  }
  void Settle() {
    // Handling one event can post others, such as a repaint after a resize, hence several rounds.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
};

TEST(QtConsoleFont, SystemFixedFontIsFixedPitch) {
  // The console uses a single cell width for all characters, so a proportional font would upset
  // the other tests; this one names the cause.
  const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  const QFontInfo info(font);
  EXPECT_TRUE(info.fixedPitch()) << "no fixed-pitch font found: " << info.family().toStdString();
}

TEST_F(QtConsole, BindingOpensNoWindow) {
  TextRec in, out;
  // Binding, opening and closing the streams must not create a window; that is left to the first
  // write or an explicit open.
  BindConsoleStream(in, console);
  OpenRead(in);
  BindConsoleStream(out, console);
  OpenWrite(out);
  CloseText(out);
  EXPECT_EQ(host.View(), nullptr);
  EXPECT_FALSE(console.WindowCreated());
  EXPECT_EQ(TakeStatus(), 0);
}

TEST_F(QtConsole, FirstWriteOpensTheWindowWithTitleAndMetrics) {
  console.ConsoleTitle = "/usr/sbin/v6tunneld";
  console.ConsoleWrite("hello");
  ASSERT_NE(host.View(), nullptr);
  EXPECT_TRUE(View().isVisible());
  EXPECT_EQ(View().windowTitle(), "/usr/sbin/v6tunneld");
  const QFontMetrics fm(View().CellFont());
  EXPECT_EQ(console.CellWidth(), View().CellWidth());
  EXPECT_GT(console.CellWidth(), 2);
  // A font may report negative leading, which must not make the rows lower than the font.
  EXPECT_EQ(console.CellHeight(), fm.height() + std::max(0, fm.leading()));
  EXPECT_EQ(console.CellAscent(), fm.ascent());
  // Never larger than the whole buffer with its scroll bars.
  const int bar = View().style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &View());
  // The whole buffer is 80 by 50 cells, and the smallest window shows 16 by 4.
  EXPECT_LE(View().width(), 80 * console.CellWidth() + bar);
  EXPECT_LE(View().height(), 50 * console.CellHeight() + bar);
  EXPECT_EQ(View().minimumWidth(), 16 * console.CellWidth() + bar);
  EXPECT_EQ(View().minimumHeight(), 4 * console.CellHeight() + bar);
  EXPECT_EQ(View().horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(View().verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(console.VisibleColumns(), View().viewport()->width() / console.CellWidth());
}

TEST_F(QtConsole, CellsArePaintedInTheirColours) {
  console.OpenConsole();
  Settle();
  // The high digit picks the background and the low digit the text colour.
  console.TextAttribute = 0x1E;  // yellow on blue
  console.ConsoleWrite(" M");
  console.TextAttribute = 0x4F;  // white on red
  console.ConsoleWrite(" ");
  Settle();
  const QImage image = Grab();
  const QRgb blue = 0x000080, yellow = 0xFFFF00, red = 0x800000, black = 0x000000;
  // A blank must fill its cell with the background, so each pixel counts: cell width times cell
  // height.
  EXPECT_EQ(CountInCell(image, 0, 0, blue), console.CellWidth() * console.CellHeight());
  // The shape of the M depends on the font, and smoothed edges have neither colour, so a small
  // minimum is asked for instead of an exact count.
  EXPECT_GT(CountInCell(image, 1, 0, yellow), 4);  // the glyph
  EXPECT_GT(CountInCell(image, 1, 0, blue), 4);    // and its background
  EXPECT_EQ(CountInCell(image, 2, 0, red), console.CellWidth() * console.CellHeight());
  EXPECT_EQ(CountInCell(image, 3, 0, black), console.CellWidth() * console.CellHeight());
  EXPECT_EQ(CountInCell(image, 0, 1, black), console.CellWidth() * console.CellHeight());
}

TEST_F(QtConsole, OneCharacterRepaintsOneCell) {
  console.ConsoleWrite("ready\r\n");
  // Finishes the painting of the first line, which would otherwise be counted with the x.
  Settle();
  const auto before = console.PaintedCells();
  console.ConsoleWrite("x");
  Settle();
  EXPECT_EQ(console.PaintedCells() - before, 1u);
  const auto again = console.PaintedCells();
  // Y lands on the x in column 0, so again a single cell changes.
  console.ConsoleWrite("\rY");  // the carriage return's overwrite is repainted too
  Settle();
  EXPECT_EQ(console.PaintedCells() - again, 1u);
  EXPECT_NE(CountInCell(Grab(), 0, 1, 0xFFFFFF), 0);
}

TEST_F(QtConsole, ScrollBarsFollowTheView) {
  console.ConsoleWrite("x");
  // The window may have opened maximized, and the resize is meant for a normal window.
  View().showNormal();
  View().resize(View().minimumSize());
  Settle();
  ASSERT_EQ(console.VisibleColumns(), 16);
  ASSERT_EQ(console.VisibleRows(), 4);
  QScrollBar* h = View().horizontalScrollBar();
  QScrollBar* v = View().verticalScrollBar();
  // The ranges are the hidden part of the buffer: 80 - 16 = 64 columns and 50 - 4 = 46 rows.
  EXPECT_EQ(h->maximum(), 64);
  EXPECT_EQ(v->maximum(), 46);
  QTest::keyClick(&View(), Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(console.ViewRow, 46);
  EXPECT_EQ(v->value(), 46);
  QTest::keyClick(&View(), Qt::Key_End);
  EXPECT_EQ(console.ViewColumn, 64);
  // Half of the 16 visible columns is 8, so the view moves from 64 to 56.
  QTest::keyClick(&View(), Qt::Key_Left, Qt::ControlModifier);  // half the visible columns
  EXPECT_EQ(console.ViewColumn, 56);
  QTest::keyClick(&View(), Qt::Key_Home);
  EXPECT_EQ(console.ViewColumn, 0);
  EXPECT_EQ(h->value(), 0);
  // A page step is 8 columns as well, whereas the single step below moves one row, from 46 to 45.
  h->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(console.ViewColumn, 8);
  EXPECT_EQ(h->value(), 8);
  v->triggerAction(QAbstractSlider::SliderSingleStepSub);
  EXPECT_EQ(console.ViewRow, 45);
  EXPECT_EQ(v->value(), 45);
  v->setValue(3);  // the thumb let go at 3
  EXPECT_EQ(console.ViewRow, 3);
}

TEST_F(QtConsole, ScrolledViewPaintsTheRightCells) {
  for (int i = 0; i < 30; ++i) console.ConsoleWrite("row " + std::to_string(i) + "\r\n");
  View().showNormal();
  View().resize(View().minimumSize());
  Settle();
  // Brings buffer row 10 to the top of the four visible rows.
  console.ScrollView(0, 10);
  console.TextAttribute = 0x2F;
  console.CursorRow = 10;
  console.CursorColumn = 0;
  // Turned off before the write, so that the view stays where the test has put it.
  console.FollowCursor = false;
  console.ConsoleWrite(" ");
  Settle();
  const QImage image = Grab();
  EXPECT_EQ(Pixel(image, 0, 10, 1, 1), 0x008000u);  // green: the top-left cell of the view
}

TEST_F(QtConsole, KeysArriveThroughReadLine) {
  console.ConsoleWrite("> ");
  View().activateWindow();
  View().setFocus();
  Settle();
  // Typed before the read starts: the keys wait in the queue, and the backspace takes effect once
  // ConsoleReadLine works through them.
  QTest::keyClicks(&View(), "abc");
  QTest::keyClick(&View(), Qt::Key_Backspace);
  bool caretWhileWaiting = false;
  // Fires while ConsoleReadLine waits and runs Qt's events. It supplies the Return without which
  // the read would not end.
  QTimer::singleShot(20, &View(), [&] {
    caretWhileWaiting = View().CaretShown() && console.WaitingForKey();
    QTest::keyClick(&View(), Qt::Key_D);
    QTest::keyClick(&View(), Qt::Key_Return);
  });
  char buffer[128];
  const std::uint16_t n = console.ConsoleReadLine(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n), "abd\r\n");
  EXPECT_EQ(console.RowText(0), "> abd");
  EXPECT_EQ(console.CursorRow, 1);
  EXPECT_FALSE(View().CaretShown());
  // The system decides whether the window gets the focus, so the caret is compared with the actual
  // focus and not with true.
  EXPECT_EQ(caretWhileWaiting, console.HasFocus());
}

TEST_F(QtConsole, KeysArriveThroughStandardInput) {
  TextRec in;
  BindConsoleStream(in, console);
  OpenRead(in);
  TTextInBuf buf(in);
  // From here std::cin reads the lines typed into the console window.
  std::streambuf* saved = std::cin.rdbuf(&buf);
  console.OpenConsole();
  QTimer::singleShot(20, &View(), [&] {
    QTest::keyClicks(&View(), "42 tunnel");
    // Key_Enter is the key of the number pad and has to end the line just as Key_Return does.
    QTest::keyClick(&View(), Qt::Key_Enter);
  });
  int number = 0;
  std::string word;
  std::cin >> number >> word;
  // Has to happen before buf is destroyed at the end of the test, or std::cin would be left with a
  // dangling pointer.
  std::cin.rdbuf(saved);
  EXPECT_EQ(number, 42);
  EXPECT_EQ(word, "tunnel");
  EXPECT_EQ(console.RowText(0), "42 tunnel");
}

TEST_F(QtConsole, ControlKeysTypeControlCharacters) {
  // Otherwise Ctrl+C would end the program instead of arriving as character 3.
  console.BreakKeysEnd = false;
  console.OpenConsole();
  QTest::keyClick(&View(), Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(&View(), Qt::Key_Z, Qt::ControlModifier);
  QTest::keyClick(&View(), Qt::Key_Escape);
  QTest::keyClick(&View(), Qt::Key_Left);  // scrolls, types nothing
  QTest::keyClick(&View(), Qt::Key_Tab);
  std::string keys;
  while (console.QueuedKeys() > 0) keys += console.ConsoleReadKey();
  // Four characters from five keys: Ctrl+C, Ctrl+Z, Escape and Tab. The Left key adds none.
  EXPECT_EQ(keys, "\x03\x1a\x1b\t");
}

TEST_F(QtConsole, CloseDisabledWhileBreakKeysOff) {
  console.BreakKeysEnd = false;
  console.OpenConsole();
  EXPECT_FALSE(View().CloseEnabled());
  EXPECT_FALSE(View().windowFlags() & Qt::WindowCloseButtonHint);
  // The view refuses the close request, so the window remains.
  EXPECT_FALSE(View().close());
  EXPECT_TRUE(console.WindowCreated());
}

TEST_F(QtConsole, ClosingTheWindowEndsTheProgramAtTheNextPoll) {
  console.ConsoleWrite("x");
  // Closing succeeds without raising the exit; the exception comes from the poll below, outside
  // Qt's event handling.
  EXPECT_TRUE(View().close());
  EXPECT_FALSE(console.WindowCreated());
  try {
    console.PollConsole();
    FAIL() << "the program went on";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 255);
  }
}

TEST_F(QtConsole, InactiveWaitUntilClosed) {
  console.ConsoleTitle = "prog";
  console.ConsoleWrite("done");
  QString titleDuringWait;
  bool closeDuringWait = false;
  // Runs inside the inactive wait and has to close the window, because that is what ends the wait.
  QTimer::singleShot(20, &View(), [&] {
    titleDuringWait = View().windowTitle();
    closeDuringWait = View().CloseEnabled();
    QTest::keyClick(&View(), Qt::Key_C, Qt::ControlModifier);  // only queued now
    View().close();
  });
  // Called directly, so it returns after the close and the state it leaves can be checked.
  console.WaitWhileInactive();
  EXPECT_EQ(titleDuringWait, "(Inactive prog)");
  EXPECT_TRUE(closeDuringWait);
  EXPECT_FALSE(console.BreakKeysEnd);
  EXPECT_FALSE(console.WindowCreated());
  // The Ctrl+C typed during the wait is still in the queue after the window has gone.
  EXPECT_EQ(console.QueuedKeys(), 1);
}

}  // namespace
}  // namespace v6tunnel
