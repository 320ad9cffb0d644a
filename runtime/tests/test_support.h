#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

// ASSERT_* return from the function, which a coroutine cannot do; these end it with co_return.
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "expected true: " #cond;    \
    co_return;                                   \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace runtime::testing {

// Lets every task that is ready run once before the caller goes on.
inline Task<void> yield_now() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

inline Task<void> yield_times(int n) {
  for (int i = 0; i < n; ++i) co_await yield_now();
}

// Runs one test body on a fresh runtime.
template <class F>
void run(F body) {
  auto rt = Runtime::build();
  (*rt)->block_on(body());
}

}  // namespace runtime::testing
