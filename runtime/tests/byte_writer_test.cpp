#include "runtime/byte_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

using namespace std::chrono_literals;

constexpr int READ_TIMEOUT_MS = 10000;

struct FdPair {
  OwnedFd read;
  OwnedFd write;
};

FdPair make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// A record socket keeps the boundary of every write(2) call: one record per call.
FdPair make_record_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, READ_TIMEOUT_MS) == 1;
}

// The next record, or nothing when none comes in time.
std::optional<std::string> read_record(int fd) {
  if (!readable(fd)) return std::nullopt;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Reads until `size` bytes have come, the stream ends, or nothing comes in time.
std::string read_bytes(int fd, std::size_t size) {
  std::string out;
  char buffer[65536];
  while (out.size() < size && readable(fd)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// True once the pipe holds all it can take, so a writer is blocked in write(2); false when that
// does not happen in time.
bool pipe_fills(int fd) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  for (int waited_ms = 0; waited_ms < READ_TIMEOUT_MS; ++waited_ms) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued >= capacity) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// True once the peer has closed: the read end sees the end of the stream.
bool sees_end(int fd) {
  char byte;
  return readable(fd) && ::read(fd, &byte, 1) == 0;
}

TEST(ByteWriter, EachRunIsOneWriteCallInTheOrderWritten) {
  BlockingPool pool;
  auto [reader, peer] = make_record_pair();
  ByteWriter writer(pool, std::move(peer));
  constexpr int LINES = 2000;
  std::vector<std::string> expected;
  // The reader runs beside the writes so that a full socket only slows the writer's job down.
  auto received = std::async(std::launch::async, [fd = reader.get()] {
    std::vector<std::string> records;
    while (records.size() < 2 * LINES) {
      auto record = read_record(fd);
      if (!record) break;
      records.push_back(std::move(*record));
    }
    return records;
  });
  for (int i = 0; i < LINES; ++i) {
    std::string line =
        "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), '.');
    expected.push_back(line);
    expected.push_back("\n");
    // Both ways of queuing a line and its line feed.
    if (i % 2 == 0) {
      writer.write(line);
      writer.write_byte('\n');
    } else {
      writer.write_then_byte(line, '\n');
    }
  }
  EXPECT_EQ(received.get(), expected);
}

// Runs of every size from one byte to beyond the writer's blocks, queued far faster than a pipe
// is read: all of them arrive, whole and in order, however they fall into the writer's blocks.
TEST(ByteWriter, RunsOfAnySizeArriveWholeAndInOrder) {
  BlockingPool pool;
  auto [reader, peer] = make_pipe();
  std::string expected;
  {
    ByteWriter writer(pool, std::move(peer));
    const std::vector<std::size_t> sizes = {1,         7,         4000,      65536 - 8, 65536 - 9,
                                            65536,     65537,     3 * 65536, 1,         200000};
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string run(sizes[i], static_cast<char>('a' + (round * 10 + i) % 26));
        expected += run;
        writer.write(run);
      }
      for (int i = 0; i < 5000; ++i) {
        const std::string run = std::to_string(round) + ":" + std::to_string(i) + ";";
        expected += run;
        writer.write(run);
      }
    }
    EXPECT_EQ(read_bytes(reader.get(), expected.size()), expected);
  }
  EXPECT_TRUE(sees_end(reader.get()));
}

TEST(ByteWriter, AWriteReturnsWhileTheDeviceIsBlocked) {
  BlockingPool pool;
  auto [reader, peer] = make_pipe();
  ByteWriter writer(pool, std::move(peer));
  // Far more than a pipe holds while nobody reads it.
  std::string expected;
  std::vector<std::string> runs;
  for (int i = 0; i < 64; ++i) {
    runs.push_back(std::string(65536, static_cast<char>('a' + i % 26)) + std::to_string(i));
    expected += runs.back();
  }
  auto writes = std::async(std::launch::async, [&] {
    for (auto& run : runs) writer.write(std::move(run));
  });
  const bool returned = writes.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a write waited for the device";
  EXPECT_EQ(read_bytes(reader.get(), expected.size()), expected);
  writes.wait();
}

TEST(ByteWriter, AFailedRunIsDroppedAndTheNextOnesStillGo) {
  BlockingPool pool;
  auto [reader, peer] = make_record_pair();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ByteWriter writer(pool, std::move(peer));
  writer.write("before");
  writer.write(std::string(1 << 20, 'x'));  // larger than any record the socket can send
  writer.write("after");
  EXPECT_EQ(read_record(reader.get()), "before");
  EXPECT_EQ(read_record(reader.get()), "after");
}

TEST(ByteWriter, AnOwnedDescriptorIsClosedOnlyAfterItsQueueIsWritten) {
  BlockingPool pool;
  auto [reader, peer] = make_pipe();
  {
    ByteWriter writer(pool, std::move(peer));
    for (int i = 0; i < 100; ++i) writer.write(std::to_string(i) + ";");
  }
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += std::to_string(i) + ";";
  EXPECT_EQ(read_bytes(reader.get(), expected.size()), expected);
  EXPECT_TRUE(sees_end(reader.get())) << "the writer left its descriptor open";
}

TEST(ByteWriter, ABorrowedDescriptorStaysOpen) {
  BlockingPool pool;
  auto [reader, peer] = make_pipe();
  {
    ByteWriter writer(pool, peer.get());
    writer.write("x");
  }
  EXPECT_EQ(read_bytes(reader.get(), 1), "x");
  EXPECT_NE(::fcntl(peer.get(), F_GETFD), -1);
  EXPECT_EQ(::write(peer.get(), "y", 1), 1);
  EXPECT_EQ(read_bytes(reader.get(), 1), "y");
}

// At shutdown the pool stops before the loop's tasks let their writers go: what was handed over
// by then is still written, before the descriptor closes.
TEST(ByteWriter, RunsTheStoppedPoolNeverTookAreWrittenOnRelease) {
  BlockingPool pool;
  auto [reader, peer] = make_pipe();
  {
    ByteWriter writer(pool, std::move(peer));
    pool.shutdown();
    writer.write("kept");
    writer.write_byte('\n');
  }
  EXPECT_EQ(read_bytes(reader.get(), 5), "kept\n");
  EXPECT_TRUE(sees_end(reader.get()));
}

// The exit on SIGTERM skips every destructor: a flush writes what is queued, once, and the
// writer's release afterwards finds nothing left.
TEST(ByteWriter, AFlushWritesWhatIsQueuedOnceAndInOrder) {
  BlockingPool pool;
  auto [reader, peer] = make_pipe();
  {
    ByteWriter writer(pool, std::move(peer));
    pool.shutdown();  // no drain job: the runs stay queued
    writer.write("first;");
    writer.write("second");
    writer.write_byte('\n');
    flush_all_byte_writers();
    EXPECT_EQ(read_bytes(reader.get(), 13), "first;second\n");
    writer.write("after");
    flush_all_byte_writers();
    EXPECT_EQ(read_bytes(reader.get(), 5), "after");
  }
  EXPECT_TRUE(sees_end(reader.get())) << "the release wrote something again";
}

// A drain job blocked in the middle of its batch: the flush waits for that batch and then writes
// the runs queued behind it, so every byte comes once and in the order written.
TEST(ByteWriter, AFlushDuringABlockedBatchWaitsForItAndKeepsTheOrder) {
  BlockingPool pool;
  auto [reader, peer] = make_pipe();
  std::string expected;
  std::future<void> flushed;
  {
    ByteWriter writer(pool, std::move(peer));
    const std::string big(1 << 20, 'b');  // far more than the pipe takes while nobody reads
    writer.write(big);
    expected += big;
    ASSERT_TRUE(pipe_fills(reader.get())) << "the drain job never started";
    // The other writer is flushed too and must not hold the first one up.
    auto [other_reader, other_peer] = make_pipe();
    ByteWriter other(pool, std::move(other_peer));
    other.write("other");
    for (int i = 0; i < 100; ++i) {
      const std::string run = "run " + std::to_string(i) + ";";
      writer.write(run);
      expected += run;
    }
    flushed = std::async(std::launch::async, [] { flush_all_byte_writers(); });
    EXPECT_EQ(read_bytes(reader.get(), expected.size()), expected);
    flushed.wait();
    EXPECT_EQ(read_bytes(other_reader.get(), 5), "other");
  }
  EXPECT_TRUE(sees_end(reader.get())) << "a run was written twice, or the descriptor stayed open";
}

}  // namespace
}  // namespace runtime
