// The real binary under load: messages written as lines over one unix stream connection, through
// the hub to a text-file sink, counted as they reach the file. Measures the whole road (framing,
// parsing, forwarding, rendering, the writer) in entries per second of wall time.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "launcher.h"

namespace {

using namespace e2e;

int connect_stream(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte copies the string's terminating zero.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream socket may take only part of the bytes, so each call resumes at the offset reached.
// MSG_NOSIGNAL makes a closed peer an error return, where SIGPIPE would end the whole benchmark.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Counting newlines leaves out a last line that is only partly written.
std::size_t count_lines(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void BM_StreamToTextFile(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string batch;
  // Built once, outside the timed loop; the newline ends each message on the stream.
  for (std::size_t i = 0; i < count; ++i) {
    batch += "<13>Feb  5 17:32:18 host2 sshd[42]: Accepted publickey for deploy port " +
             std::to_string(i) + "\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    Daemon daemon({.config = "[api]\nlisten_addrs = []\n"
                             "[[sources]]\ntype = \"syslog\"\nlisten_addr = \"unixstream://in.sock\"\n"
                             "[[sinks]]\ntype = \"text-file\"\npath = \"out.log\"\n"});
    if (!daemon.wait_ready() || !daemon.wait_for_path(daemon.path("in.sock"))) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    const int fd = connect_stream(daemon.path("in.sock").string());
    state.ResumeTiming();
    send_all(fd, batch);
    ::close(fd);
    // The clock runs until a poll sees the last line, so rereading the file is part of the
    // measured time.
    const bool all = wait_until([&] { return count_lines(daemon.path("out.log")) >= count; }, 60s);
    state.PauseTiming();
    if (!all) {
      state.SkipWithError("not every line arrived");
      return;
    }
    // Called while the timer is paused, to keep it out of the result; the timer must run again
    // before the iteration ends.
    daemon.interrupt();
    state.ResumeTiming();
  }
  // Three iterations of 100000 lines count as 300000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
// Real time is needed because the daemon's work happens outside this thread, whose CPU time would
// miss it.
BENCHMARK(BM_StreamToTextFile)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
