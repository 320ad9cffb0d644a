#include "runtime/byte_writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace runtime {

struct ByteWriter::State {
  State(BlockingPool& pool, int fd, OwnedFd owned) : pool(pool), fd(fd), owned(std::move(owned)) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  BlockingPool& pool;
  const int fd;
  const OwnedFd owned;  // closes `fd` with the state, unless it is borrowed

  std::mutex mutex;
  std::vector<std::string> queue;
  // True from the moment a job is submitted until that job finds the queue empty: a run queued
  // meanwhile is that job's to write, so no second job can overtake it.
  bool draining = false;
};

namespace {

void drain(const std::shared_ptr<ByteWriter::State>& state);
void write_fully(int fd, const std::string& bytes);

}  // namespace

// Runs still queued here were handed over but no job wrote them: the pool stopped first, at
// shutdown. They were accepted, so they are written now, on whichever thread lets the writer go,
// before the descriptor closes.
ByteWriter::State::~State() {
  for (const auto& run : queue) {
    write_fully(fd, run);
  }
}

ByteWriter::ByteWriter(BlockingPool& pool, int borrowed_fd)
    : state_(std::make_shared<State>(pool, borrowed_fd, OwnedFd())) {}

ByteWriter::ByteWriter(BlockingPool& pool, OwnedFd owned_fd) {
  const int fd = owned_fd.get();
  state_ = std::make_shared<State>(pool, fd, std::move(owned_fd));
}

void ByteWriter::write(std::string bytes) {
  if (bytes.empty()) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(bytes));
    if (state_->draining) {
      return;
    }
    state_->draining = true;
  }
  auto state = state_;
  const bool submitted = state_->pool.submit(BlockingPool::Job{[state] { drain(state); }, [] {}});
  if (!submitted) {
    // The pool is shutting down or could not start a thread: the runs stay queued, for the next
    // write to try again or for the writer's release to write them.
    std::lock_guard lock(state_->mutex);
    state_->draining = false;
  }
}

void ByteWriter::write_byte(unsigned char byte) { write(std::string(1, static_cast<char>(byte))); }

namespace {

// Takes the queued runs in batches, so a burst costs one job rather than one job per run, and
// writes them in order until the queue is found empty.
void drain(const std::shared_ptr<ByteWriter::State>& state) {
  std::vector<std::string> batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lock(state->mutex);
      if (state->queue.empty()) {
        state->draining = false;
        return;
      }
      // The cleared batch keeps its capacity and becomes the next queue.
      batch.swap(state->queue);
    }
    for (const auto& run : batch) {
      write_fully(state->fd, run);
    }
  }
}

// A failed run is given up where it failed; nobody is told.
void write_fully(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

}  // namespace runtime
