#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <optional>
#include <utility>

#include "runtime/runtime.h"

namespace runtime {

// An asynchronous mutex that grants the lock strictly in the order it was asked for. It is built
// on a one-slot channel: locking sends into the slot (waiting while it is taken), unlocking takes
// the slot, which moves the first waiting sender in. The loop's channel service owns the waiters,
// so tasks suspended on a lock are destroyed with the loop at shutdown.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto* mutex = std::exchange(mutex_, nullptr)) {
        mutex->unlock();
      }
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() : AsyncMutex(Runtime::current().executor()) {}
  explicit AsyncMutex(Executor executor) : slot_(executor, 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock when nobody holds it and nobody waits for it; never waits.
  std::optional<Guard> try_lock() {
    if (!slot_.try_send(boost::system::error_code{})) return std::nullopt;
    return Guard(this);
  }

  Task<Guard> lock() {
    if (!slot_.try_send(boost::system::error_code{})) {
      auto [ec] = co_await slot_.async_send(boost::system::error_code{},
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::channel<Executor, void(boost::system::error_code)> slot_;
};

}  // namespace runtime
