#pragma once

#include <memory>
#include <string_view>

#include "runtime/blocking_pool.h"
#include "runtime/fd.h"

namespace runtime {

// Writes byte runs to a file or a standard stream without the caller ever waiting on the device.
// A write copies its bytes into this writer's queue and returns; at most one blocking-pool job at
// a time drains the queue, so the runs reach the device one after another in the order written,
// each with a write(2) call of its own. Write failures are dropped: the run is lost and the
// writer goes on with the next one. The pool must outlive the writer.
class ByteWriter {
 public:
  // Writes to a descriptor the writer does not own (standard output or standard error).
  ByteWriter(BlockingPool& pool, int borrowed_fd);
  // Writes to a descriptor the writer owns; it is closed once the writer and its running job
  // are gone.
  ByteWriter(BlockingPool& pool, OwnedFd owned_fd);
  ~ByteWriter();
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  void write(std::string_view bytes);
  void write_byte(unsigned char byte);
  // The bytes and then the byte, as two runs with nothing between them; the same as write and
  // write_byte, for half the locking.
  void write_then_byte(std::string_view bytes, unsigned char byte);

  // The writer's state lives with its queue; a draining job holds a share of it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Writes, on the calling thread, every run that any live writer holds queued, after the batch a
// drain job may be writing at the moment. For an exit that skips every destructor: what was
// handed to a writer still reaches its device, once and in order.
void flush_all_byte_writers();

}  // namespace runtime
