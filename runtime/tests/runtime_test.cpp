/*
 * Checks the order in which spawned tasks start, the trip of a blocking job to a pool thread and
 * back, and what destroying a runtime does to work still under way. Most bodies go through `run`,
 * which builds a runtime, blocks on the coroutine and destroys the runtime before it returns. The
 * tests that count pool threads, or look at state between the end of `block_on` and the
 * destruction, build their own Runtime instead.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/byte_writer.h"
#include "runtime/fd.h"
#include "runtime/tests/test_support.h"

namespace runtime {
namespace {

using testing::run;
using testing::yield_times;

TEST(Spawn, TasksFirstRunInSpawnOrder) {
  std::vector<int> order;
  run([&]() -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      // The lambda captures nothing and takes its state as parameters: those live in the
      // coroutine's frame, while the closure itself is a temporary that is gone before the task
      // first runs.
      spawn([](std::vector<int>& order, int i) -> Task<void> {
        order.push_back(i);
        // A task spawned from inside a task starts after everything spawned before it.
        if (i == 0) {
          spawn([](std::vector<int>& order) -> Task<void> {
            order.push_back(100);
            co_return;
          }(order));
        }
        co_return;
      }(order, i));
    }
    EXPECT_TRUE(order.empty()) << "spawn must not run the task inline";
    co_await yield_times(3);
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 100}));
}

TEST(RunBlocking, ResumesOnTheLoopThreadWithTheResult) {
  run([&]() -> Task<void> {
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id job_thread;
    // Capturing `job_thread` by reference works because this frame stays suspended, and so alive,
    // until the job is done.
    auto result = co_await run_blocking([&] {
      job_thread = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    EXPECT_NE(job_thread, loop_thread);
    CO_ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
  });
}

TEST(RunBlocking, AThrowingJobYieldsAnError) {
  run([&]() -> Task<void> {
    // The return type is spelled out because a body that only throws would be deduced as void.
    auto result = co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    CO_ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "boom");
    auto fine = co_await run_blocking([] {});
    EXPECT_TRUE(fine);
  });
}

TEST(RunBlocking, IdleThreadsAreReused) {
  auto rt = Runtime::build();
  (*rt)->block_on([]() -> Task<void> {
    // Each job is awaited before the next one is handed over, so one thread is enough for all 20.
    for (int i = 0; i < 20; ++i) {
      co_await run_blocking([] {});
    }
  }());
  EXPECT_EQ((*rt)->pool().thread_count(), 1u);
}

TEST(RunBlocking, ConcurrentJobsGrowThePool) {
  auto rt = Runtime::build();
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  (*rt)->block_on([&]() -> Task<void> {
    auto job = [&]() -> Task<void> {
      co_await run_blocking([&] {
        const int now = ++inside;
        int seen = most.load();
        // Raises `most` to `now` unless another thread has already stored more; a failed exchange
        // reloads `seen`, so the comparison is repeated with the newer value.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Hold the thread until all four are inside, so none can be reused.
        for (int i = 0; i < 2000 && most.load() < 4; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --inside;
      });
    };
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
      // `job` is passed by value so that the closure its coroutine reads its captures from lives
      // in this task's frame.
      spawn([](auto job, std::atomic<int>& done) -> Task<void> {
        co_await job();
        ++done;
      }(job, done));
    }
    // `job` and `done` are locals of this coroutine and the tasks refer to them, so it must not
    // end before all four have counted themselves.
    while (done.load() < 4) {
      co_await testing::yield_now();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }());
  EXPECT_EQ(most.load(), 4);
  EXPECT_EQ((*rt)->pool().thread_count(), 4u);
}

// A SIGINT or SIGTERM taken by a pool thread would meet the default action whenever the loop has no
// watcher for it; the pool's threads leave both to the loop, and starting one leaves the loop
// thread's own mask as it was.
TEST(RunBlocking, PoolThreadsLeaveSigintAndSigtermToTheLoop) {
  auto blocked_here = [](int signum) {
    sigset_t mask;
    // With a null new set the call changes nothing and only reads the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signum) == 1;
  };
  run([&]() -> Task<void> {
    auto on_pool = co_await run_blocking([&] {
      return std::pair{blocked_here(SIGINT), blocked_here(SIGTERM)};
    });
    CO_ASSERT_TRUE(on_pool);
    EXPECT_TRUE(on_pool->first);
    EXPECT_TRUE(on_pool->second);
    EXPECT_FALSE(blocked_here(SIGINT));
    EXPECT_FALSE(blocked_here(SIGTERM));
  });
}

struct SetOnDestroy {
  std::atomic<bool>* flag;
  ~SetOnDestroy() { *flag = true; }
};

TEST(Shutdown, LetsRunningJobsFinishAndDestroysSuspendedTasks) {
  std::atomic<bool> job_finished{false};
  std::atomic<bool> task_destroyed{false};
  std::atomic<bool> job_started{false};
  {
    auto rt = Runtime::build();
    (*rt)->block_on([&]() -> Task<void> {
      spawn([](std::atomic<bool>& started, std::atomic<bool>& finished,
               std::atomic<bool>& destroyed) -> Task<void> {
        // Lives in the coroutine's frame, so its destructor reports the frame's destruction even
        // though the task never gets past the await below.
        SetOnDestroy guard{&destroyed};
        co_await run_blocking([&] {
          started = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          finished = true;
        });
        ADD_FAILURE() << "a task must not resume after shutdown";
      }(job_started, job_finished, task_destroyed));
      // Yielding is what lets the spawned task run and hand over its job; a plain spin would keep
      // the loop thread busy forever.
      while (!job_started) {
        co_await testing::yield_now();
      }
    }());
    // The job still has most of its 200 ms to sleep, so both flags are false until `rt` leaves the
    // scope, which must wait for the job and destroy the task.
    EXPECT_FALSE(job_finished);
    EXPECT_FALSE(task_destroyed);
  }
  EXPECT_TRUE(job_finished);
  EXPECT_TRUE(task_destroyed);
}

// Whatever writes to standard error while tasks run shares the runtime's one writer, and what it
// was handed is on the stream by the time the runtime is gone.
TEST(Runtime, StandardErrorIsOneWriterWrittenOutByShutdown) {
  const OwnedFd captured(::memfd_create("stderr", MFD_CLOEXEC));
  ASSERT_TRUE(captured.valid());
  const OwnedFd saved(::dup(STDERR_FILENO));
  ASSERT_TRUE(saved.valid());
  ::dup2(captured.get(), STDERR_FILENO);
  run([&]() -> Task<void> {
    Runtime& runtime = Runtime::current();
    EXPECT_EQ(runtime.standard_error(), runtime.standard_error());
    runtime.standard_error()->write("one ");
    runtime.standard_error()->write_then_byte("two", '\n');
    // Nothing is awaited here, so this statement is what makes the lambda a coroutine.
    co_return;
  });
  ::dup2(saved.get(), STDERR_FILENO);
  char text[16];
  // Reads from offset 0 explicitly, since the duplicated descriptors share one file offset and the
  // writes have moved it to the end.
  const ssize_t n = ::pread(captured.get(), text, sizeof text, 0);
  EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), "one two\n");
}

TEST(Runtime, CurrentIsOnlyValidInsideBlockOn) {
  EXPECT_THROW(Runtime::current(), std::logic_error);
}

}  // namespace
}  // namespace runtime
