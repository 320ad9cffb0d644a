/*
 * Exercises the text file sink against real files, a socket pair and a pipe, with the sink calls
 * made in coroutines driven by run. The tests write entries built by entry into a sink set up by
 * config, then compare the bytes that come out with literal text. Bytes can reach a file after
 * write_entry has returned, so the file tests poll with wait_for_size before they compare
 * contents. The order of lines, the split between a line and its line feed, level filtering, open
 * errors and unsupported reads are each pinned down separately.
 */
#include "varuzova/sink/text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/test_support.h"
#include "tests/support/temp_dir.h"

namespace varuzova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::testing::run;
using runtime::testing::yield_times;

using test_support::TempDir;

// Changes the process's working directory for one test.
class WorkingDirectory {
 public:
  // The old directory is saved in the initializer list, before the body changes it. The working
  // directory belongs to the whole process, so a relative path opened on a pool thread follows the
  // change too.
  explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// A file that can't be opened yields an empty string, so a poll on it counts as zero bytes instead
// of failing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string read_fd(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  // pread takes its own offset and leaves the descriptor's alone, so repeated calls on one
  // descriptor each return the content from its start. End of file and an error both end the loop
  // with what was read so far.
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The writer's job writes on a pool thread of its own; the lines are there once it has caught up.
bool wait_for_size(const std::function<std::string()>& read, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The size is a lower bound: surplus bytes also end the wait, so callers still have to compare
  // the content itself. The wait blocks its thread and does not suspend a coroutine.
  while (read().size() < size) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

LogEntry entry(std::int32_t level, std::string message) {
  LogEntry e;
  // Milliseconds since the Unix epoch: 1704164645.678 s is 2024-01-02 03:04:05.678 UTC, the time
  // in the expected lines of the default format.
  e.timestamp = 1704164645678;
  e.source = "Syslog/h/app";
  e.tags = {"facility:user"};
  e.level = level;
  e.message = std::move(message);
  return e;
}

// No level is below INT32_MIN, so the default minimum lets every entry through.
TextFileSinkConfig config(std::string path, std::string format = "%l{n} %m",
                          std::int32_t min_level = INT32_MIN) {
  TextFileSinkConfig c;
  c.path = std::move(path);
  c.format = std::move(format);
  c.min_level = min_level;
  return c;
}

TEST(TextFileSink, AppendsOneRenderedLinePerEntryInDeliveryOrder) {
  TempDir dir;
  const std::string path = dir / "out.log";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the sink opens it. Its survival shows that opening appends and doesn't truncate.
  std::ofstream(path) << "kept\n";
  std::string expected = "kept\n";
  run([&]() -> Task<void> {
    auto sink = co_await open_text_file_sink(config(path, std::string(DEFAULT_TEXT_FILE_FORMAT)));
    CO_ASSERT_TRUE(sink);
    // Deliveries are separate tasks, as the hub makes them; their order is the order of the lines.
    for (int i = 0; i < 500; ++i) {
      runtime::spawn((*sink)->write_entry(entry(0, "m" + std::to_string(i))));
      expected += "[2024-01-02 03:04:05.678 UTC] [Syslog/h/app] [INFO] m" + std::to_string(i) +
                  " {facility:user}\n";
    }
    // A message with line feeds stays as it is; one line feed follows it.
    runtime::spawn((*sink)->write_entry(entry(0, "a\nb")));
    expected += "[2024-01-02 03:04:05.678 UTC] [Syslog/h/app] [INFO] a\nb {facility:user}\n";
    // Gives the spawned tasks turns to run before wait_for_size blocks this thread.
    co_await yield_times(3);
    EXPECT_TRUE(wait_for_size([&] { return read_file(path); }, expected.size()));
  });
  EXPECT_EQ(read_file(path), expected);
}

// A record socket keeps each write(2) call apart, which shows how the sink hands over its bytes.
TEST(TextFileSink, TheLineAndItsLineFeedAreTwoWrites) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  const runtime::OwnedFd reader(fds[0]);
  runtime::OwnedFd peer(fds[1]);
  run([&]() -> Task<void> {
    auto writer =
        std::make_shared<runtime::ByteWriter>(runtime::Runtime::current().pool(), std::move(peer));
    // The constructor takes only the format and the minimum level from the config, so the path is
    // never opened and the bytes go to the socket.
    TextFileSink sink(config("ignored", "%m|%l{h}"), writer);
    co_await sink.write_entry(entry(0, "one"));
    co_await sink.write_entry(entry(200, "two\nlines"));
  });
  std::vector<std::string> records;
  char buffer[256];
  // Two entries at two writes each make four records. The poll limit turns a missing write into a
  // failure after ten seconds instead of a read that hangs.
  for (int i = 0; i < 4; ++i) {
    pollfd p{reader.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    records.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(records, (std::vector<std::string>{"one|INFO", "\n", "two\nlines|ERROR", "\n"}));
}

TEST(TextFileSink, MinLevelKeepsOutEntriesBelowIt) {
  TempDir dir;
  const std::string path = dir / "out.log";
  run([&]() -> Task<void> {
    auto sink = co_await open_text_file_sink(config(path, "%l{n} %m", 100));
    CO_ASSERT_TRUE(sink);
    // 99 and 100 sit on either side of the limit: an entry is dropped only when its level is less
    // than the minimum, so 100 itself is written.
    for (std::int32_t level : {INT32_MIN, -100, 0, 99, 100, 199, 200, INT32_MAX}) {
      co_await (*sink)->write_entry(entry(level, "x"));
    }
    EXPECT_TRUE(wait_for_size([&] { return read_file(path); }, 30));
  });
  EXPECT_EQ(read_file(path), "100 x\n199 x\n200 x\n2147483647 x\n");
}

TEST(TextFileSink, OpenFailuresAreTheSystemsErrors) {
  TempDir dir;
  fs::create_directory(dir / "a-directory");
  struct Case {
    std::string path;
    std::string message;
  };
  // O_CREAT creates a file but not its parent directory, hence error 2 for the first case, while a
  // directory can't be opened for writing, hence 21. The NUL case carries no system error number
  // because the path is refused before any open.
  const std::vector<Case> cases = {
      {dir / "missing/out.log", "No such file or directory (os error 2)"},
      {dir / "a-directory", "Is a directory (os error 21)"},
      {dir / "a-directory/", "Is a directory (os error 21)"},
      {"", "No such file or directory (os error 2)"},
      {(dir / "cut").string() + std::string(1, '\0') + "here", "path contains a NUL byte"},
  };
  run([&]() -> Task<void> {
    for (const auto& c : cases) {
      auto sink = co_await open_text_file_sink(config(c.path));
      EXPECT_FALSE(sink) << c.path;
      // EXPECT_FALSE doesn't stop the test, and error() may only be read when there is no value,
      // so the check is repeated here.
      if (!sink) EXPECT_EQ(sink.error().message, c.message) << c.path;
    }
  });
  EXPECT_FALSE(fs::exists(dir / "cut")) << "the path was cut at its NUL byte";
}

// Only the exact names pick a standard stream; anything like them is a file in the working
// directory.
TEST(TextFileSink, LookAlikesOfTheStreamNamesAreFiles) {
  TempDir dir;
  // Declared after dir and so destroyed before it: the process has left the directory by the time
  // dir is destroyed.
  const WorkingDirectory in_dir(dir.path());
  const std::vector<std::string> names = {"Stdout",  "STDERR",   " stdout",
                                          "stderr ", "./stdout", "stdout\n"};
  run([&]() -> Task<void> {
    for (const auto& name : names) {
      auto sink = co_await open_text_file_sink(config(name, "%m"));
      EXPECT_TRUE(sink) << name;
      if (sink) co_await (*sink)->write_entry(entry(0, name));
    }
    for (const auto& name : names) {
      // Each message is the file's own name, plus the sink's line feed. For the name that ends in
      // a line feed, the file holds 7 + 1 = 8 bytes and ends in two line feeds.
      EXPECT_TRUE(wait_for_size([&] { return read_file(dir / name); }, name.size() + 1)) << name;
    }
  });
  for (const auto& name : names) {
    EXPECT_EQ(read_file(dir / name), name + "\n") << name;
  }
}

TEST(TextFileSink, TwoSinksOnOneFileEachWriteEveryLineWhole) {
  TempDir dir;
  const std::string path = dir / "shared.log";
  constexpr int COUNT = 300;
  run([&]() -> Task<void> {
    // Each open gives a sink its own descriptor, writer and mutex, so nothing in the process
    // orders one sink against the other. Append mode keeps their writes from overwriting each
    // other.
    auto a = co_await open_text_file_sink(config(path, "<%s:%m>"));
    auto b = co_await open_text_file_sink(config(path, "<%s:%m>"));
    CO_ASSERT_TRUE(a && b);
    for (int i = 0; i < COUNT; ++i) {
      LogEntry e = entry(0, std::to_string(i));
      e.source = "a";
      // write_entry takes its entry by value, so changing e.source afterwards doesn't reach the
      // task already spawned.
      runtime::spawn((*a)->write_entry(e));
      e.source = "b";
      runtime::spawn((*b)->write_entry(e));
    }
    co_await yield_times(3);
    std::size_t total = 0;
    // The brackets, the source letter, the colon and the line feed make 5 bytes besides the
    // digits: "<a:42>" and its line feed take 7. Both sinks write each number, hence the factor of
    // two.
    for (int i = 0; i < COUNT; ++i) total += 2 * (std::to_string(i).size() + 5);
    EXPECT_TRUE(wait_for_size([&] { return read_file(path); }, total));
  });
  // A line of one sink may fall between a line of the other and its line feed, so only each
  // line's own bytes, their order per sink and the count of line feeds are fixed.
  const std::string content = read_file(path);
  std::string without_feeds;
  std::size_t feeds = 0;
  for (char c : content) {
    if (c == '\n') {
      ++feeds;
    } else {
      without_feeds.push_back(c);
    }
  }
  EXPECT_EQ(feeds, 2u * COUNT);
  for (const std::string sink : {"a", "b"}) {
    std::size_t last = 0;
    for (int i = 0; i < COUNT; ++i) {
      // The closing bracket keeps the search for "<a:1>" from matching inside "<a:10>".
      const std::string line = "<" + sink + ":" + std::to_string(i) + ">";
      const std::size_t at = content.find(line);
      ASSERT_NE(at, std::string::npos) << line << " is not whole";
      // The first line is exempt because it may lie at offset 0, which is not greater than the
      // initial value of last.
      EXPECT_TRUE(i == 0 || at > last) << line << " is out of order";
      last = at;
    }
  }
  EXPECT_EQ(without_feeds.size() + feeds, content.size());
}

TEST(TextFileSink, ARemovedFileGoesOnReceivingLinesAndIsNotRecreated) {
  TempDir dir;
  const std::string path = dir / "out.log";
  run([&]() -> Task<void> {
    auto sink = co_await open_text_file_sink(config(path, "%m"));
    CO_ASSERT_TRUE(sink);
    // Opened while the name still exists: this descriptor keeps the file readable after its
    // removal, when the path no longer leads to it.
    const runtime::OwnedFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    CO_ASSERT_TRUE(held.valid());
    co_await (*sink)->write_entry(entry(0, "one"));
    EXPECT_TRUE(wait_for_size([&] { return read_fd(held.get()); }, 4));
    fs::remove(path);
    co_await (*sink)->write_entry(entry(0, "two"));
    EXPECT_TRUE(wait_for_size([&] { return read_fd(held.get()); }, 8));
    EXPECT_EQ(read_fd(held.get()), "one\ntwo\n");
  });
  EXPECT_FALSE(fs::exists(path));
}

TEST(TextFileSink, AnswersNothingAndClosesPayloadStreamsUnread) {
  TempDir dir;
  run([&]() -> Task<void> {
    auto sink = co_await open_text_file_sink(config(dir / "out.log"));
    CO_ASSERT_TRUE(sink);
    // TextFileSink overrides read_entry and search_entries but neither payload call, so the
    // payload behaviour checked here comes from Sink.
    EXPECT_EQ(co_await (*sink)->read_entry(runtime::new_uuid_v7()), std::nullopt);
    EXPECT_TRUE((co_await (*sink)->search_entries(SearchCondition{})).empty());
    EXPECT_EQ(co_await (*sink)->read_payload(runtime::new_uuid_v7(), "p"), std::nullopt);
    int fds[2];
    CO_ASSERT_TRUE(::pipe2(fds, O_CLOEXEC) == 0);
    const runtime::OwnedFd write_end(fds[1]);
    co_await (*sink)->write_payload(runtime::new_uuid_v7(), "p", runtime::OwnedFd(fds[0]));
    // With its read end closed, the pipe's write end reports an error condition.
    pollfd p{write_end.get(), POLLOUT, 0};
    // The zero timeout demands that the read end is already closed when write_payload completes.
    // POLLERR is reported even though only POLLOUT was requested.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLERR);
  });
}

}  // namespace
}  // namespace varuzova
