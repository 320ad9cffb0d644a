#include "runtime/blocking_pool.h"

#include <pthread.h>

#include <csignal>
#include <system_error>

namespace runtime {

namespace {

// SIGINT and SIGTERM are the loop's to catch. A pool thread that took one would run its default
// action whenever the loop has no watcher for it, even while the loop holds the signal off to
// change its disposition, so pool threads are started with both blocked (they inherit the mask of
// the thread that starts them).
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~TerminationSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    return false;
  }
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    --idle_;
    wake_.notify_one();
    return true;
  }
  if (threads_.size() < max_threads_) {
    try {
      const TerminationSignalsBlocked blocked;
      threads_.emplace_back([this] { worker(); });
      return true;
    } catch (const std::system_error&) {
      if (!threads_.empty()) {
        return true;  // a running thread takes the job once it is free
      }
      queue_.pop_back();
      return false;
    }
  }
  return true;  // at the maximum: the job waits for a free thread
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    thread.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job.work();
    lock.lock();
    ++idle_;
    lock.unlock();
    job.complete();
    job = Job{};
    lock.lock();
  }
}

}  // namespace runtime
