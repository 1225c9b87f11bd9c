// The console's key queue, key and line input, and the end of the program.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "console/WinCrt.h"
#include "net/text_stream.h"

namespace v6tunnel {

void TConsole::QueueKey(char ch) {
  // With break keys on, Ctrl+C does not return from here; otherwise it is queued like other keys.
  // When 64 keys are waiting, new ones are dropped and the older ones kept.
  if (BreakKeysEnd && ch == 3) EndConsoleProgram();  // Ctrl+C
  if (queuedKeys_ < kKeyQueueSize) keyQueue_[queuedKeys_++] = ch;
}

bool TConsole::PollConsole() {
  OpenConsole();
  host_->ProcessEvents();
  // The ended_ test keeps a poll made during shutdown from starting the end of the program a
  // second time.
  if (quitPosted_ && !ended_) EndConsoleProgram();
  return queuedKeys_ > 0;
}

char TConsole::ConsoleReadKey() {
  RevealCursor();
  if (!PollConsole()) {
    if (!windowCreated_) return 26;  // the program has ended: end of input
    // Set before waiting, so that a focus change during the wait shows or hides the caret.
    waitingForKey_ = true;
    if (hasFocus_) ShowConsoleCaret();
    do {
      // No key can ever come (a host without a window): the program cannot go on.
      if (!host_->WaitEvents()) EndConsoleProgram();
    } while (!PollConsole());
    if (hasFocus_) HideConsoleCaret();
    waitingForKey_ = false;
  }
  const char ch = keyQueue_[0];
  --queuedKeys_;
  // queuedKeys_ is already reduced, so it is exactly the number of keys left to move forward.
  std::memmove(keyQueue_, keyQueue_ + 1, queuedKeys_);
  return ch;
}

std::uint16_t TConsole::ConsoleReadLine(char* buffer, std::uint16_t capacity) {
  int n = 0;
  unsigned char ch;
  for (;;) {
    ch = static_cast<unsigned char>(ConsoleReadKey());
    if (ch == 8) {
      if (n > 0) {
        --n;
        ConsoleWriteChar(8);
      }
    } else if (ch >= 32) {
      // With a capacity of 128, at most 126 characters are taken; further ones are neither stored
      // nor echoed.
      if (n < capacity - 2) {  // room stays for the carriage return and line feed
        buffer[n++] = static_cast<char>(ch);
        ConsoleWriteChar(static_cast<char>(ch));
      }
    }
    // After the window is gone, ConsoleReadKey returns 26 each time, so it must end the line even
    // without CtrlZEndsInput, or this loop would never finish.
    if (ch == 13 || (ch == 26 && (CtrlZEndsInput || !windowCreated_))) break;
  }
  if (n < capacity) buffer[n++] = static_cast<char>(ch);
  if (ch == 13) {
    if (n < capacity) buffer[n++] = 10;
    ConsoleWriteChar(13);
    ConsoleWriteChar(10);
  }
  RevealCursor();
  return static_cast<std::uint16_t>(n);
}

void TConsole::EndConsoleProgram() {
  if (hasFocus_ && waitingForKey_) HideConsoleCaret();
  waitingForKey_ = false;
  WaitWhileInactive();
  host_->ExitProgram(255);
  // Keeps the promise not to return when the host's ExitProgram comes back.
  std::exit(255);
}

void TConsole::WaitWhileInactive() {
  ended_ = true;
  if (!windowCreated_) return;
  ShowPendingOutput();
  host_->SetTitle(FormatInactiveTitle(InactiveTitleFormat.view(), ConsoleTitle.view()).view());
  host_->SetCloseEnabled(true);
  // Ctrl+C or Ctrl+Break during the wait must not enter EndConsoleProgram again.
  BreakKeysEnd = false;
  while (!quitPosted_ && host_->WaitEvents()) {
  }
}

void TConsole::ShowPendingOutput() {
  if (!boundOutput_ || boundOutput_->Mode != fmOutput || boundOutput_->BufPos == 0) return;
  const std::uint32_t n = std::min(boundOutput_->BufPos, boundOutput_->BufSize);
  // The count is taken and the buffer emptied before writing, so the same bytes are not shown
  // twice.
  boundOutput_->BufPos = 0;
  ConsoleWrite(std::string_view(boundOutput_->BufPtr, n));
}

void TConsole::RegisterExitWait() {
  static bool registered = false;
  // Only the program's console has an exit handler, and the flag keeps a reopened window from
  // registering another.
  if (registered || this != &Console()) return;
  registered = true;
  std::atexit([] { Console().WaitWhileInactive(); });
}

// Only the format is scanned, so a percent sign inside the title is copied as it is.
ShortString FormatInactiveTitle(std::string_view format, std::string_view title) {
  std::string s;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      s.append(title);
      ++i;
    } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      s += '%';
      ++i;
    } else {
      s += format[i];
    }
  }
  return ShortString(s);
}

}  // namespace v6tunnel
