/*
 * Workers sleep on one condition variable and take jobs in posting order. mu_ guards the queue and
 * the stop flag but not threads_, so Start, Post and Stop must not overlap one another.
 */
#include "server/worker_pool.h"

#include <system_error>

namespace v6tunnel {

int TWorkerPool::Start(int n, int* budget) {
  for (int i = 0; i < n; ++i) {
    if (budget && *budget <= 0) break;
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;
    }
    if (budget) --*budget;
  }
  return Threads();
}

void TWorkerPool::Post(std::function<void()> job) {
  if (threads_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void TWorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = false;
}

void TWorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // The queue decides, not stopping_: a thread woken by Stop with three jobs left keeps taking
    // them and leaves once none remain.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace v6tunnel
