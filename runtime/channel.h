#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "runtime/runtime.h"

namespace runtime {

// A bounded multi-producer channel. Senders are copyable and counted: once the last one is gone
// the receiver drains what is queued and then sees the channel closed. When the receiver is gone,
// sends fail and hand the value back.
//
// Built on Asio's channel, which needs care: close() makes buffered items unreceivable, so the
// last sender closes it only once the buffer is empty (else the receiver closes it when it has
// drained it); and cancel() must come before close() when the receiver goes, or blocked senders
// would be completed as if they had succeeded.
template <class T>
class Channel {
  using Inner = boost::asio::experimental::channel<Executor, void(boost::system::error_code, T)>;

  struct State {
    State(Executor executor, std::size_t capacity) : inner(executor, capacity) {}
    Inner inner;
    std::size_t senders = 1;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) ++state_->senders;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // Waits while the channel is full. Fails with the value when the receiver is gone; a send
    // still waiting when the receiver goes fails too, its value dropped with the channel.
    Task<tl::expected<void, T>> send(T value) {
      std::shared_ptr<State> state = state_;
      if (!state->receiver_alive) {
        co_return tl::unexpected(std::move(value));
      }
      // try_send leaves the value alone when there is no room.
      if (state->inner.try_send(boost::system::error_code{}, std::move(value))) {
        co_return tl::expected<void, T>{};
      }
      auto [ec] = co_await state->inner.async_send(
          boost::system::error_code{}, std::move(value),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec || !state->receiver_alive) {
        co_return tl::unexpected(T{});
      }
      co_return tl::expected<void, T>{};
    }

    // Sends without waiting when there is room: true once sent (the value is moved from), false
    // with the value untouched when the channel is full or the receiver is gone.
    bool try_send(T& value) {
      return state_->receiver_alive &&
             state_->inner.try_send(boost::system::error_code{}, std::move(value));
    }

    bool is_closed() const { return !state_->receiver_alive; }

   private:
    void release() {
      if (!state_) return;
      auto state = std::move(state_);
      if (--state->senders == 0 && state->receiver_alive && !state->inner.ready()) {
        state->inner.close();
      }
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value, or nothing once every sender is gone and the queue is drained.
    Task<std::optional<T>> receive() {
      std::shared_ptr<State> state = state_;
      if (state->senders == 0 && !state->inner.ready()) {
        co_return std::nullopt;
      }
      // A value already queued is taken at once: waiting for it would cost a trip through the
      // loop per value.
      if (std::optional<T> taken = try_receive()) {
        co_return taken;
      }
      auto [ec, value] =
          co_await state->inner.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        co_return std::nullopt;
      }
      close_once_drained(*state);
      co_return std::move(value);
    }

    // The next value when one is queued; never waits.
    std::optional<T> try_receive() {
      std::optional<T> taken;
      state_->inner.try_receive([&](boost::system::error_code ec, T value) {
        if (!ec) taken.emplace(std::move(value));
      });
      if (taken) {
        close_once_drained(*state_);
      }
      return taken;
    }

   private:
    static void close_once_drained(State& state) {
      if (state.senders == 0 && !state.inner.ready()) {
        state.inner.close();
      }
    }
    void release() {
      if (!state_) return;
      auto state = std::move(state_);
      state->receiver_alive = false;
      state->inner.cancel();
      state->inner.close();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    return create(Runtime::current().executor(), capacity);
  }
  static std::pair<Sender, Receiver> create(Executor executor, std::size_t capacity) {
    auto state = std::make_shared<State>(executor, capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace runtime
