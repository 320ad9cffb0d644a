#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>

#include "runtime/blocking_pool.h"
#include "runtime/io_error.h"

namespace runtime {

class ByteWriter;

template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// The event loop that runs every task on the thread that calls `block_on`, and the blocking pool
// beside it.
class Runtime {
 public:
  // Fails with the cause as text when the loop or its pool cannot be set up.
  static tl::expected<std::unique_ptr<Runtime>, std::string> build();

  // Shutdown: stop the loop, let running pool jobs finish, destroy the loop with every task still
  // suspended in it, then let go of the standard-error writer, in this order, so that nothing a
  // pool job or a task refers to goes before it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `main` on this thread until it completes; the other tasks stay suspended where they are.
  // An exception escaping `main` is rethrown here.
  void block_on(Task<void> main);

  Executor executor() { return context_->get_executor(); }
  BlockingPool& pool() { return *pool_; }
  // The one writer to standard error for whatever writes there while tasks run (text sinks,
  // warnings), so that its runs reach the stream one after another, in the order handed over;
  // made on first use. Only on the loop's thread.
  const std::shared_ptr<ByteWriter>& standard_error();

  // The runtime whose loop runs on the calling thread; only valid inside `block_on`.
  static Runtime& current();

 private:
  Runtime();

  std::unique_ptr<boost::asio::io_context> context_;
  std::unique_ptr<BlockingPool> pool_;
  std::shared_ptr<ByteWriter> standard_error_;
};

// Starts a detached task on the current loop. Tasks first run in the order they were spawned:
// the start is posted instead of run inline, so a spawn from inside a task does not jump ahead of
// tasks spawned before it.
void spawn(Task<void> task);
void spawn(Executor executor, Task<void> task);

namespace detail {

template <class R, class F>
tl::expected<R, IoError> run_job(F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return tl::unexpected(IoError::other(ErrorKind::Other, e.what()));
  } catch (...) {
    return tl::unexpected(IoError::other(ErrorKind::Other, "blocking job failed"));
  }
}

IoError pool_unavailable();

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its loop with the result; a job that
// throws, or that cannot be started, yields an error value.
template <class F>
Task<tl::expected<std::invoke_result_t<F&>, IoError>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Result = tl::expected<R, IoError>;
  Executor executor = co_await boost::asio::this_coro::executor;
  BlockingPool& pool = Runtime::current().pool();
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(Result)>(
      [executor, &pool](auto handler, F job_fn) mutable {
        using Handler = decltype(handler);
        struct Shared {
          F fn;
          std::optional<Result> result;
          std::optional<Handler> handler;
          boost::asio::executor_work_guard<Executor> work;
        };
        auto shared = std::make_shared<Shared>(Shared{std::move(job_fn), std::nullopt,
                                                      std::move(handler),
                                                      boost::asio::make_work_guard(executor)});
        BlockingPool::Job job{
            [shared] { shared->result.emplace(detail::run_job<R>(shared->fn)); },
            [shared, executor] {
              boost::asio::post(executor, [shared] {
                auto h = std::move(*shared->handler);
                shared->handler.reset();
                std::move(h)(std::move(*shared->result));
                shared->work.reset();
              });
            }};
        if (!pool.submit(std::move(job))) {
          boost::asio::post(executor, [shared] {
            auto h = std::move(*shared->handler);
            shared->handler.reset();
            std::move(h)(Result(tl::unexpected(detail::pool_unavailable())));
            shared->work.reset();
          });
        }
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace runtime
