#pragma once

#include <memory>
#include <string>

#include "runtime/blocking_pool.h"
#include "runtime/fd.h"

namespace runtime {

// Writes byte runs to a file or a standard stream without the caller ever waiting on the device.
// A write hands its bytes to this writer's queue and returns; at most one blocking-pool job at a
// time drains the queue, so the runs reach the device one after another in the order written,
// each with a write(2) call of its own. Write failures are dropped: the run is lost and the
// writer goes on with the next one. The pool must outlive the writer.
class ByteWriter {
 public:
  // Writes to a descriptor the writer does not own (standard output or standard error).
  ByteWriter(BlockingPool& pool, int borrowed_fd);
  // Writes to a descriptor the writer owns; it is closed once the writer and its running job
  // are gone.
  ByteWriter(BlockingPool& pool, OwnedFd owned_fd);
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  void write(std::string bytes);
  void write_byte(unsigned char byte);

  // The writer's state lives with its queue; a draining job holds a share of it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace runtime
