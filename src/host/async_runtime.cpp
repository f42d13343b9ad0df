/*
 * Runs submitted jobs on a fixed set of worker threads that share one queue, one mutex and a stop
 * flag. submit queues a job and wakes one worker; work takes jobs in order of arrival and runs
 * them outside the lock.
 */
#include "host/async_runtime.h"

#include <chrono>

namespace tavlo::host {

ThreadPool::ThreadPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    // A job still blocked at exit (a dialog nobody answers) must not hold the process.
    if (t.joinable()) t.detach();
  }
}

void ThreadPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool ThreadPool::drain(int ms) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return jobs_.empty() && running_ == 0; });
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Counted under the lock that removes the job, so drain cannot see an empty queue and no
      // running job in between.
      ++running_;
    }
    job();
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace tavlo::host
