// A fixed set of threads taking jobs from one queue. The threads are made once, at Start; a
// thread the system refuses leaves the pool smaller, and a pool without any thread runs each
// job on the caller's thread, so work is never refused for want of a thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace v6tunnel {

class TWorkerPool {
 public:
  TWorkerPool() = default;
  ~TWorkerPool() { Stop(); }
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // Makes up to `n` threads, fewer when `budget` (threads still allowed, when not null) runs
  // out or the system refuses one; returns how many run.
  int Start(int n, int* budget = nullptr);
  // Queues the job, or runs it at once when the pool has no thread.
  void Post(std::function<void()> job);
  // Lets the queued jobs run, then joins the threads.
  void Stop();
  int Threads() const { return static_cast<int>(threads_.size()); }

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace v6tunnel
