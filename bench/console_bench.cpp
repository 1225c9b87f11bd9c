// Console throughput: 10 MB of mixed text and line ends through the bound std::cout into the
// console model (goal: 200 MB/s), the same straight into ConsoleWrite, and the cells the Qt
// window repaints for a one-character write.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <iostream>
#include <random>
#include <string>

#include "console/ConsoleStream.h"
#include "console/WinCrt.h"
#include "console/qt/QtConsoleHost.h"

namespace {

using namespace v6tunnel;

constexpr double kGoalBytesPerSecond = 200e6;

// Lines of 0-119 printable bytes (some tabs), ended by "\n" or "\r\n".
const std::string& MixedText() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::string s;
    s.reserve(10'000'000 + 200);
    while (s.size() < 10'000'000) {
      const int len = static_cast<int>(rng() % 120);
      for (int i = 0; i < len; ++i) {
        const unsigned r = rng() % 100;
        s += r < 3 ? '\t' : static_cast<char>(' ' + rng() % 95);
      }
      s += rng() % 4 == 0 ? "\r\n" : "\n";
    }
    return s;
  }();
  return text;
}

void ReportGoal(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["x_goal"] = benchmark::Counter(static_cast<double>(bytes) / kGoalBytesPerSecond,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Through std::cout bound to the (headless) console: streambuf, text stream, driver, model.
void BM_StdoutIntoModel(benchmark::State& state) {
  const std::string& text = MixedText();
  std::streambuf* const terminal = std::cout.rdbuf();  // the benchmark's own report
  static std::streambuf* const console = [terminal] {
    StartWinCrt(nullptr);
    std::streambuf* bound = std::cout.rdbuf();
    std::cout.rdbuf(terminal);
    return bound;
  }();
  for (auto _ : state) {
    std::cout.rdbuf(console);
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    std::cout.rdbuf(terminal);
  }
  benchmark::DoNotOptimize(Console().CursorRow);
  ReportGoal(state, text.size());
}
BENCHMARK(BM_StdoutIntoModel)->Unit(benchmark::kMillisecond);

// The model alone: the same bytes in the text stream's 128-byte pieces.
void BM_ConsoleWrite(benchmark::State& state) {
  const std::string& text = MixedText();
  TConsole console;
  console.PumpAfterWrite = false;
  for (auto _ : state) {
    for (std::size_t i = 0; i < text.size(); i += 128) {
      console.ConsoleWrite(std::string_view(text).substr(i, 128));
    }
  }
  benchmark::DoNotOptimize(console.CursorRow);
  ReportGoal(state, text.size());
}
BENCHMARK(BM_ConsoleWrite)->Unit(benchmark::kMillisecond);

// Cells the Qt window paints after a one-character write (the whole buffer is 4000).
void BM_PaintedCellsPerCharacter(benchmark::State& state) {
  TQtConsoleHost host;
  TConsole console(&host);
  console.ConsoleWrite("ready\r\n");
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  const auto before = console.PaintedCells();
  std::int64_t writes = 0;
  for (auto _ : state) {
    if (++writes % 60 == 0) console.ConsoleWrite("\r");  // back to column 0: nothing to paint
    console.ConsoleWrite("x");
    QApplication::processEvents();
  }
  state.counters["cells_per_write"] =
      static_cast<double>(console.PaintedCells() - before) / static_cast<double>(writes);
  if (host.View()) host.View()->hide();
  console.Reset();
}
BENCHMARK(BM_PaintedCellsPerCharacter);

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
