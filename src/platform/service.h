// Services of a long-running client: the per-user runtime directory, file modes, signals
// waited for on a thread of one's own, and a wake-up descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace v6tunnel::platform {

// Where a program keeps its run-time state: "/run" for root, else the user's runtime
// directory (XDG_RUNTIME_DIR), else "/tmp".
std::string RuntimeBaseDirectory();

// Creates a directory (and its parents) with the given mode when missing; false on failure.
bool MakeDirectories(std::string_view path, unsigned mode);

// 0 when the file exists; *mode its permission bits. Otherwise -errno.
int FileMode(std::string_view path, unsigned* mode);

// True while a process of this id exists.
bool ProcessExists(long pid);
long ProcessId();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every thread it starts later;
// call first thing in main().
void BlockServiceSignals();
// Waits for one of them (on a thread of its own); the signal's number.
int WaitServiceSignal();
// Sends a signal to this process (tests, and a helper thread's own wake-up).
void RaiseServiceSignal(int signo);
constexpr int kSignalTerm = 15, kSignalInt = 2, kSignalHup = 1;

// A descriptor that becomes readable once Wake() was called, until Drain().
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void Wake();
  void Drain();

 private:
  int fd_ = -1;
};

// A second descriptor for the same open socket or file (close-on-exec), or -errno; and its
// close.
int DuplicateDescriptor(int fd);
void CloseDescriptor(int fd);

// Ends the process at once with the status, running no exit hooks (a stop that cannot wait).
[[noreturn]] void ExitNow(int status);

}  // namespace v6tunnel::platform
