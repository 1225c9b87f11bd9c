/*
 * Appends entries stamped with the current time, first dropping the oldest when the log is full.
 */
#include "client/session_log.h"

namespace v6tunnel {

void TSessionLog::Add(TLogKind kind, std::string text, std::string failure) {
  if (entries_.size() == kCapacity) entries_.pop_front();
  entries_.push_back(
      TLogEntry{std::chrono::system_clock::now(), kind, std::move(text), std::move(failure)});
}

}  // namespace v6tunnel
