#include "runtime/byte_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace runtime {

namespace {

// Queued runs are kept in blocks of BLOCK_SIZE bytes, each run as its length and then its bytes
// (a longer run gets a block of its own size). A block goes back to the writer's spares once its
// runs are written, so a steady stream of entries costs no allocation, and a backlog costs what
// it holds and not twice as much, as a buffer that grows by doubling would.
constexpr std::size_t BLOCK_SIZE = 64 * 1024;
// Spare blocks kept beyond that for the next backlog; the others go back to the system.
constexpr std::size_t KEPT_SPARE_BLOCKS = 4;

struct Block {
  explicit Block(std::size_t capacity)
      : data(std::make_unique_for_overwrite<char[]>(capacity)), capacity(capacity) {}
  std::unique_ptr<char[]> data;
  std::size_t capacity;
  std::size_t used = 0;
};

class RunQueue {
 public:
  bool empty() const { return runs_ == 0; }

  // Takes a block from `spares` when the last one is full.
  void push(std::string_view run, std::vector<Block>& spares) {
    const std::size_t record = sizeof(std::size_t) + run.size();
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < record) {
      if (record <= BLOCK_SIZE && !spares.empty()) {
        blocks_.push_back(std::move(spares.back()));
        spares.pop_back();
      } else {
        blocks_.emplace_back(std::max(record, BLOCK_SIZE));
      }
    }
    Block& block = blocks_.back();
    const std::size_t size = run.size();
    std::memcpy(block.data.get() + block.used, &size, sizeof size);
    std::memcpy(block.data.get() + block.used + sizeof size, run.data(), size);
    block.used += record;
    ++runs_;
  }

  // Calls `each` with every run, in order.
  template <class Each>
  void for_each(Each each) const {
    for (const Block& block : blocks_) {
      for (std::size_t at = 0; at < block.used;) {
        std::size_t size = 0;
        std::memcpy(&size, block.data.get() + at, sizeof size);
        each(std::string_view(block.data.get() + at + sizeof size, size));
        at += sizeof size + size;
      }
    }
  }

  // Empties the queue; its blocks of the usual size become spares, up to the number kept.
  void clear(std::vector<Block>& spares) {
    for (Block& block : blocks_) {
      if (block.capacity == BLOCK_SIZE && spares.size() < KEPT_SPARE_BLOCKS) {
        block.used = 0;
        spares.push_back(std::move(block));
      }
    }
    blocks_.clear();
    runs_ = 0;
  }

 private:
  std::vector<Block> blocks_;
  std::size_t runs_ = 0;
};

// How long a drain job that has found the queue empty stays for more. Entries that come one at a
// time, as datagrams do, arrive a few microseconds apart under load: spinning that long finds the
// next one without putting the thread to sleep, and a sleeping drain is woken with one futex call
// instead of a new pool job. The drain spins only while the last wait for work was shorter than
// SPIN: when entries come further apart, spinning would only burn the time. After LINGER without
// work the job leaves, so an idle writer holds no thread.
constexpr auto SPIN = std::chrono::microseconds(20);
constexpr auto LINGER = std::chrono::milliseconds(2);

void write_runs(int fd, const RunQueue& runs);

}  // namespace

struct ByteWriter::State {
  State(BlockingPool& pool, int fd, OwnedFd owned);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void flush();

  BlockingPool& pool;
  const int fd;
  const OwnedFd owned;  // closes `fd` with the state, unless it is borrowed

  std::mutex mutex;
  RunQueue queue;
  // The drain job's batch, swapped for the queue: only that job touches it while `writing`.
  RunQueue batch;
  std::vector<Block> spares;  // under the mutex
  // Mirrors !queue.empty() for a spinning drain, which looks without taking the mutex.
  std::atomic<bool> has_runs{false};
  // True from the moment a job is submitted until that job leaves: a run queued meanwhile is that
  // job's to write, so no second job can overtake it.
  bool draining = false;
  bool writing = false;   // the drain job is writing `batch`, outside the mutex
  bool sleeping = false;  // the drain job waits on `more`; a write wakes it
  bool released = false;  // the ByteWriter is gone: a drain with nothing queued need not stay
  bool spinning = true;   // the drain job's own: whether it spins before it sleeps
  std::condition_variable more;
  std::size_t flushers = 0;  // flushes waiting for `writing` to end
  std::condition_variable batch_done;
};

namespace {

// Every live writer's state, for flush_all_byte_writers. Never destroyed: a flush may come from
// an exit that runs no static destructors, and a state may be let go after they have run.
class Registry {
 public:
  static Registry& get() {
    static Registry* registry = new Registry;
    return *registry;
  }
  void add(ByteWriter::State* state) {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
  }
  void remove(ByteWriter::State* state) {
    std::lock_guard lock(mutex_);
    states_.erase(std::find(states_.begin(), states_.end(), state));
  }
  // A state whose destructor waits in remove() meanwhile is still whole and flushed with the
  // others; its destructor then finds nothing left to write.
  void flush_all() {
    std::lock_guard lock(mutex_);
    for (ByteWriter::State* state : states_) state->flush();
  }

 private:
  std::mutex mutex_;
  std::vector<ByteWriter::State*> states_;
};

void drain(const std::shared_ptr<ByteWriter::State>& state);
void queue_runs(const std::shared_ptr<ByteWriter::State>& state,
                std::initializer_list<std::string_view> runs);

}  // namespace

ByteWriter::State::State(BlockingPool& pool, int fd, OwnedFd owned)
    : pool(pool), fd(fd), owned(std::move(owned)) {
  Registry::get().add(this);
}

// Runs still queued here were handed over but no job wrote them: the pool stopped first, at
// shutdown. They were accepted, so they are written now, on whichever thread lets the writer go,
// before the descriptor closes.
ByteWriter::State::~State() {
  Registry::get().remove(this);
  write_runs(fd, queue);
}

void ByteWriter::State::flush() {
  std::unique_lock lock(mutex);
  ++flushers;
  batch_done.wait(lock, [this] { return !writing; });
  --flushers;
  // The mutex stays held while writing: no drain takes a batch that would come after this one.
  write_runs(fd, queue);
  queue.clear(spares);
  has_runs.store(false, std::memory_order_relaxed);
}

void flush_all_byte_writers() { Registry::get().flush_all(); }

ByteWriter::ByteWriter(BlockingPool& pool, int borrowed_fd)
    : state_(std::make_shared<State>(pool, borrowed_fd, OwnedFd())) {}

ByteWriter::ByteWriter(BlockingPool& pool, OwnedFd owned_fd) {
  const int fd = owned_fd.get();
  state_ = std::make_shared<State>(pool, fd, std::move(owned_fd));
}

ByteWriter::~ByteWriter() {
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    wake = std::exchange(state_->sleeping, false);
  }
  if (wake) state_->more.notify_one();
}

void ByteWriter::write(std::string_view bytes) { queue_runs(state_, {bytes}); }

void ByteWriter::write_then_byte(std::string_view bytes, unsigned char byte) {
  const char c = static_cast<char>(byte);
  queue_runs(state_, {bytes, std::string_view(&c, 1)});
}

void ByteWriter::write_byte(unsigned char byte) {
  const char c = static_cast<char>(byte);
  queue_runs(state_, {std::string_view(&c, 1)});
}

namespace {

// Queues the runs that are not empty and, when no drain job is under way, starts one.
void queue_runs(const std::shared_ptr<ByteWriter::State>& state,
                std::initializer_list<std::string_view> runs) {
  bool wake = false;
  bool start = false;
  {
    std::lock_guard lock(state->mutex);
    bool queued = false;
    for (const std::string_view run : runs) {
      if (run.empty()) continue;
      state->queue.push(run, state->spares);
      queued = true;
    }
    if (!queued) return;
    state->has_runs.store(true, std::memory_order_relaxed);
    if (state->draining) {
      wake = std::exchange(state->sleeping, false);
    } else {
      start = state->draining = true;
    }
  }
  if (wake) {
    state->more.notify_one();
  }
  if (!start) {
    return;
  }
  const bool submitted = state->pool.submit(BlockingPool::Job{[state] { drain(state); }, [] {}});
  if (!submitted) {
    // The pool is shutting down or could not start a thread: the runs stay queued, for the next
    // write to try again or for the writer's release to write them.
    std::lock_guard lock(state->mutex);
    state->draining = false;
  }
}

// Spins (while that has been paying), then sleeps, until a run is queued, the writer is released
// or LINGER has passed; true when there are runs to write. Entered and left with the lock held.
bool wait_for_runs(ByteWriter::State& state, std::unique_lock<std::mutex>& lock) {
  using Clock = std::chrono::steady_clock;
  const auto idle_since = Clock::now();
  if (state.spinning) {
    lock.unlock();
    const auto spin_end = idle_since + SPIN;
    while (!state.has_runs.load(std::memory_order_relaxed) && Clock::now() < spin_end) {
    }
    lock.lock();
  }
  if (!state.queue.empty()) return true;
  if (state.released) return false;
  state.sleeping = true;
  state.more.wait_for(lock, LINGER, [&] { return !state.queue.empty() || state.released; });
  state.sleeping = false;
  state.spinning = Clock::now() - idle_since < SPIN;
  return !state.queue.empty();
}

// Takes the queued runs in batches, so a burst costs one job rather than one job per run, and
// writes them in order until the queue stays empty.
void drain(const std::shared_ptr<ByteWriter::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty() && !wait_for_runs(*state, lock)) {
      state->draining = false;
      return;
    }
    std::swap(state->queue, state->batch);
    state->has_runs.store(false, std::memory_order_relaxed);
    state->writing = true;
    lock.unlock();
    write_runs(state->fd, state->batch);
    lock.lock();
    state->batch.clear(state->spares);
    state->writing = false;
    if (state->flushers > 0) state->batch_done.notify_all();
  }
}

// A failed run is given up where it failed; nobody is told.
void write_fully(int fd, const char* data, std::size_t left) {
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

void write_runs(int fd, const RunQueue& runs) {
  runs.for_each([fd](std::string_view run) { write_fully(fd, run.data(), run.size()); });
}

}  // namespace

}  // namespace runtime
