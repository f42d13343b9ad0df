#pragma once
// The asynchronous runtime: a few worker threads for command tasks and a separate pool for
// blocking work (native dialogs), so a dialog left open never starves the tasks.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tavlo::host {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> job);
  // Waits up to `ms` for queued and running jobs to end; false when some are still running.
  bool drain(int ms);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class AsyncRuntime {
 public:
  AsyncRuntime() : tasks_(4), blocking_(8) {}

  // Runs a command task on a worker thread.
  void spawn(std::function<void()> task) { tasks_.submit(std::move(task)); }

  // Runs blocking work on the blocking pool and waits for its result (from a task thread).
  template <typename F>
  auto block_on(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = job->get_future();
    blocking_.submit([job] { (*job)(); });
    return result.get();
  }

  bool drain(int ms) { return tasks_.drain(ms); }

 private:
  ThreadPool tasks_;
  ThreadPool blocking_;
};

}  // namespace tavlo::host
