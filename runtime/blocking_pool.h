#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/unique_function.h"

namespace runtime {

// Threads for blocking work, started on demand up to a maximum and reused when idle.
class BlockingPool {
 public:
  static constexpr std::size_t MAX_THREADS = 512;

  struct Job {
    UniqueFunction work;
    // Runs on the pool thread after `work`, once the thread counts itself idle again, so that the
    // job the completion triggers can reuse this thread instead of growing the pool.
    UniqueFunction complete;
  };

  explicit BlockingPool(std::size_t max_threads = MAX_THREADS);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the pool is shut down or no thread could be started to run the job.
  bool submit(Job job);

  // Drops queued jobs, lets running ones finish, and joins every thread.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void worker();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace runtime
