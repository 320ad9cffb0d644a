#include "runtime/runtime.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <stdexcept>

#include "runtime/byte_writer.h"

namespace runtime {

namespace {

thread_local Runtime* current_runtime = nullptr;

class CurrentScope {
 public:
  explicit CurrentScope(Runtime* runtime) : previous_(current_runtime) { current_runtime = runtime; }
  ~CurrentScope() { current_runtime = previous_; }

 private:
  Runtime* previous_;
};

}  // namespace

Runtime::Runtime()
    : context_(std::make_unique<boost::asio::io_context>(1)),
      pool_(std::make_unique<BlockingPool>()) {
  // Asio sets up its I/O and timer driver on first use; a timer makes that happen here, so that a
  // loop that cannot be built fails now rather than at the first socket.
  boost::asio::steady_timer probe(*context_);
}

tl::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  try {
    return std::unique_ptr<Runtime>(new Runtime());
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

Runtime::~Runtime() {
  context_->stop();
  {
    CurrentScope scope(this);
    pool_->shutdown();
    // Destroying the loop destroys every suspended task; their destructors may still look up the
    // current runtime.
    context_.reset();
  }
  // After the tasks that may share it and before the pool it submits to; what it still holds
  // queued is written on this thread as it goes.
  standard_error_.reset();
  pool_.reset();
}

const std::shared_ptr<ByteWriter>& Runtime::standard_error() {
  if (!standard_error_) {
    standard_error_ = std::make_shared<ByteWriter>(*pool_, STDERR_FILENO);
  }
  return standard_error_;
}

Runtime& Runtime::current() {
  if (current_runtime == nullptr) {
    throw std::logic_error("no runtime on this thread");
  }
  return *current_runtime;
}

void Runtime::block_on(Task<void> main) {
  CurrentScope scope(this);
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(context_->get_executor(), std::move(main),
                        [this, &failure, &done](std::exception_ptr e) {
                          failure = e;
                          done = true;
                          context_->stop();
                        });
  context_->restart();
  context_->run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (!done) {
    throw std::logic_error("the event loop ran out of work before the main task finished");
  }
}

void spawn(Task<void> task) { spawn(Runtime::current().executor(), std::move(task)); }

void spawn(Executor executor, Task<void> task) {
  boost::asio::post(executor, [executor, task = std::move(task)]() mutable {
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  });
}

namespace detail {

IoError pool_unavailable() {
  return IoError::other(ErrorKind::Other, "the blocking pool cannot run the job");
}

}  // namespace detail

}  // namespace runtime
