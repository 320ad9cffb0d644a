#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

// A process-wide cell written at most once: the first value stays for the rest of the run and is
// read without a lock afterwards. Filling it is safe from any thread.
template <class T>
class SetOnce {
 public:
  // Stores `value` when the cell is empty; otherwise drops it and keeps the first one.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (filled_.load(std::memory_order_relaxed)) {
      return false;
    }
    value_.emplace(std::move(value));
    filled_.store(true, std::memory_order_release);
    return true;
  }

  // The stored value, or null while the cell is empty.
  T* get() { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // The stored value; the first caller fills it with `make()`.
  template <class F>
  T& get_or_init(F&& make) {
    if (T* value = get()) {
      return *value;
    }
    std::lock_guard lock(mutex_);
    if (!filled_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(make)());
      filled_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // Empties the cell. Nothing does while the run goes on: tests do between cases, and the daemon
  // lets go of values that belong to its event loop once the run is over, before the loop goes.
  void reset() {
    std::lock_guard lock(mutex_);
    filled_.store(false, std::memory_order_release);
    value_.reset();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

}  // namespace runtime
