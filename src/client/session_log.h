// The window's session log: every line shown in StatusBar1 and every state text of
// StatusBar2, with the time, and the causes the client found beside them (the system's reason
// for a failed connect, the failing step of a tunnel, missing privileges). Keeps the last
// kCapacity entries. Also keeps the failure of the last session: its first "-ERR" line, or
// the reply that was not "+OK".
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace v6tunnel {

enum class TLogKind {
  Line,   // shown in StatusBar1
  State,  // shown in StatusBar2
  Cause,  // only in the log: why something failed
};

struct TLogEntry {
  std::chrono::system_clock::time_point time;
  TLogKind kind;
  std::string text;
  // For the state "Inactive" at the end of a failed session: the session's failure.
  std::string failure;
};

class TSessionLog {
 public:
  static constexpr std::size_t kCapacity = 500;

  void Add(TLogKind kind, std::string text, std::string failure = {});
  const std::deque<TLogEntry>& Entries() const noexcept { return entries_; }

  // A new session begins: the last one's failure is forgotten.
  void StartSession() { failure_.clear(); }
  // The session's failure, unless one is already known.
  void NoteFailure(const std::string& text) {
    if (failure_.empty()) failure_ = text;
  }
  // The failure of the current or last session ("" when it had none).
  const std::string& Failure() const noexcept { return failure_; }

 private:
  std::deque<TLogEntry> entries_;
  std::string failure_;
};

}  // namespace v6tunnel
