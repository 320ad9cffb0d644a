// The load benchmark: numbered messages over each transport into the floor receivers and into
// one or more varuzova binaries, run interleaved, several runs each; every line or row that
// arrives is checked against what was sent.
//
//
// The supervisor's road ("append") is measured the same way: the benchmark plays the supervisor
// on a unix socket and calls "append" on the daemon's extension connection, pipelined, checking
// every reply as well as every line.
//
//   varuzova-load run --varuzova LABEL=PATH [--varuzova LABEL=PATH ...] [--runs N] [--count N]
//                     [--sqlite-count N] [--cases a,b,...] [--timeout SECONDS] [--dir PATH]
//   varuzova-load send TRANSPORT ADDRESS COUNT [SENDERS [RATE]]   (load alone, for profiling)
//   varuzova-load floor TRANSPORT ADDRESS OUT        (started by `run`)
//   varuzova-load batch-floor TRANSPORT ADDRESS OUT  (started by `run`)
//   varuzova-load append-floor SOCKET OUT            (started by `run`)
//   varuzova-load sqlite-floor ADDRESS DB            (started by `run`)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "append.h"
#include "floor.h"
#include "message.h"

namespace load {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class SinkKind { Text, Sqlite };
// Syslog messages over a socket, or the supervisor's "append" calls on the extension connection.
enum class Road { Syslog, Append };

// all_cases() fills this by position, so a new field belongs at the end or every row there has to
// change with it.
struct Case {
  std::string name;
  Transport transport;
  unsigned senders = 1;     // one connection each on the syslog road; services on the append road
  std::uint64_t count = 0;  // in all, over every sender
  double rate = 0;          // messages per second over all senders; 0 sends as fast as it can
  SinkKind sink = SinkKind::Text;
  Road road = Road::Syslog;
  std::size_t text_size = TEXT_SIZE;
};

enum class Receiver {
  Floor,
  BatchFloor,        // datagram cases: the floor that takes them with recvmmsg
  Daemon,
  DaemonUnixStream,  // append case: the same lines into the same daemon over a syslog unix stream
};

struct Target {
  // Must differ between the targets of a case, because run() and report() key their maps by it.
  std::string label;
  std::string binary;  // empty: one of this program's floor receivers
  Receiver receiver = Receiver::Daemon;
};

struct Trial {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t malformed = 0;
  unsigned faulty_senders = 0;
  double seconds = 0;
  double send_seconds = 0;
  double rss_mb = 0;
  double cpu_us_per_message = 0;
  ReplyCount replies;  // append road only
  // Set at the very end of finish_trial, so a trial that returned early counts as failed in
  // summarize().
  bool ok = false;
  bool timed_out = false;
};

struct Options {
  std::vector<Target> targets;
  unsigned runs = 3;
  std::uint64_t count = 200000;
  std::uint64_t sqlite_count = 2000;
  std::vector<std::string> cases;
  std::chrono::seconds timeout{300};  // for one run of one target
  fs::path dir = "build/bench/load-runs";
};

const char* transport_name(Transport transport) {
  switch (transport) {
    case Transport::UnixDatagram: return "unixgram";
    case Transport::UnixStream: return "unixstream";
    case Transport::Tcp: return "tcp";
    case Transport::Udp: return "udp";
  }
  return "?";
}

// Searches the names transport_name gives, so one spelling serves the command line, the daemon's
// listen address and the argument handed to a floor process.
std::optional<Transport> transport_named(std::string_view name) {
  for (auto t : {Transport::UnixDatagram, Transport::UnixStream, Transport::Tcp, Transport::Udp}) {
    if (name == transport_name(t)) return t;
  }
  return std::nullopt;
}

bool is_datagram(Transport t) { return t == Transport::UnixDatagram || t == Transport::Udp; }

// ---- the processes under test

std::uint16_t free_port(int type) {
  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // socket is closed again so that the receiver can bind the port; nothing reserves it in between.
  // The type matters because TCP and UDP ports are counted apart.
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// Returns in the parent with the child's pid. The child does not return: it becomes the program,
// or exits with 126 when the directory cannot be entered and 127 when the program cannot be run.
// It changes directory first, so paths in `args` and `config` have to be absolute, and its output
// lands in files named stdout and stderr in `dir`.
pid_t start_process(const fs::path& dir, const std::vector<std::string>& args,
                    const std::string& config, const Environment& environment = {}) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(dir.c_str()) != 0) std::_Exit(126);
  if (!config.empty()) ::setenv("VARUZOVA_CONFIG_FILE", config.c_str(), 1);
  for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
  const int null = ::open("/dev/null", O_RDONLY);
  const int out = ::open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(null, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // A shell that started us in the background hands SIGINT down ignored.
  ::signal(SIGINT, SIG_DFL);
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which stay alive until execv replaces the
  // process; execv needs the null entry at the end.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  std::_Exit(127);
}

// A process that is gone gives an empty string, which its callers turn into an empty field or
// zero.
std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns what follows the colon, blanks and unit included: "VmHWM:  5120 kB" gives "  5120 kB".
// The callers' number parsing skips the blanks and stops at the unit.
std::string status_field(pid_t pid, const std::string& field) {
  std::istringstream status(proc_file(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return {};
}

// A process is ready once it catches SIGINT: the daemon registers its watcher last in start-up.
bool wait_ready(pid_t pid) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    const std::string mask = status_field(pid, "SigCgt");
    // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGINT is signal 2, so its bit
    // has the value 2.
    if (!mask.empty() && (std::stoull(mask, nullptr, 16) & 2) != 0) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// utime + stime, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  // The command name in parentheses may itself hold blanks and parentheses, so the search is for
  // the last one.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the parenthesis and the blank lands on field 3 of the stat line, which is why the
  // loop below counts from 3 to reach utime at 14 and stime at 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: 250 ticks at 100 a second are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// VmHWM is given in kB. Without the field the result is 0.
double peak_rss_mb(pid_t pid) {
  return std::strtod(status_field(pid, "VmHWM").c_str(), nullptr) / 1024.0;
}

// Asks with SIGINT and polls for up to 20 s, then kills. Either way the child is reaped, and with
// that its /proc entry goes, so memory and CPU figures must be read before this call.
void stop_process(pid_t pid) {
  ::kill(pid, SIGINT);
  const auto deadline = Clock::now() + 20s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// ---- the load generator

int connect_to(Transport transport, const Endpoint& endpoint) {
  // Datagram sockets are connected too: that fixes the peer, so the senders can use plain send
  // without an address.
  const int type = is_datagram(transport) ? SOCK_DGRAM : SOCK_STREAM;
  if (transport == Transport::Tcp || transport == Transport::Udp) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
  }
  const int fd = ::socket(AF_UNIX, type, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", endpoint.path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// One send may take only part of the data. False means that the peer is gone or the socket was
// shut down, as happens when a trial times out.
bool send_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Which numbered lines one connection carries: the senders s with s % connections == its own
// number, taken in turn, so that one connection may carry the lines of several senders.
struct Lines {
  unsigned senders = 1;
  unsigned connections = 1;
  std::uint64_t per_sender = 0;
  std::size_t text_size = TEXT_SIZE;

  // The division has to come out even, or some senders' lines would go unsent. The callers use
  // either one connection or as many connections as senders.
  unsigned own() const { return senders / connections; }
  std::uint64_t count() const { return own() * per_sender; }  // per connection
  std::size_t message_size() const { return HEADER.size() + text_size; }
  // Message k of connection `connection`.
  void format(char* out, unsigned connection, std::uint64_t k) const {
    // With 50 senders on one connection, message 123 is number 2 of sender 23. With 4 senders on 4
    // connections own() is 1, so connection 3 carries sender 3 alone and k is the number. Either
    // way each sender's numbers rise along its connection, which the order check in Checker needs.
    format_message(out, connection + static_cast<unsigned>(k % own()) * connections, k / own(),
                   text_size);
  }
};

constexpr std::size_t STREAM_CHUNK = 256;  // messages per send on a stream

void send_stream(int fd, const Lines& lines, unsigned connection) {
  // One byte more than the message, for the line feed that separates messages on a stream.
  const std::size_t size_each = lines.message_size() + 1;
  std::vector<char> chunk(STREAM_CHUNK * size_each);
  const std::uint64_t count = lines.count();
  // The inner loop moves k on, so the last chunk may hold fewer messages than the others.
  for (std::uint64_t k = 0; k < count;) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < STREAM_CHUNK && k < count; ++i, ++k) {
      lines.format(chunk.data() + size, connection, k);
      size += size_each;
      chunk[size - 1] = '\n';
    }
    // Ends without a report: the lines not sent turn up as lost in the check.
    if (!send_fully(fd, chunk.data(), size)) return;
  }
}

// Paced sends keep to a schedule measured from the start, so a late message is followed by the
// ones due meanwhile at once; with no rate every send goes as soon as the previous one is taken.
// A send that fails for good (the socket shut down when a run times out) ends it.
void send_datagrams(int fd, const Lines& lines, unsigned connection, double rate) {
  std::vector<char> message(lines.message_size());
  const auto start = Clock::now();
  const std::uint64_t count = lines.count();
  for (std::uint64_t k = 0; k < count; ++k) {
    if (rate > 0) {
      // At 25000 a second message 50000 is due 2 s after the start. Working from k instead of
      // adding up intervals keeps rounding errors from piling up.
      const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                   static_cast<double>(k) * 1e9 / rate));
      // Spins rather than sleeps, because a sleep can overrun by more than the 40 us between
      // messages at 25000 a second.
      while (Clock::now() < due) {
      }
    }
    lines.format(message.data(), connection, k);
    ssize_t n = 0;
    while ((n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // After any other error the loop goes on with the next message, and the one that failed is not
    // sent again.
    if (n < 0 && (errno == EPIPE || errno == EBADF || errno == ENOTCONN)) return;
  }
}

// ---- what arrived

struct SenderCheck {
  // One flag per line number, indexed by that number.
  std::vector<bool> seen;
  std::uint64_t next_expected = 0;  // one past the highest number seen so far
  std::uint64_t unique = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
};

class Checker {
 public:
  Checker(unsigned senders, std::uint64_t per_sender, std::size_t text_size)
      : per_sender_(per_sender), text_size_(text_size) {
    for (unsigned s = 0; s < senders; ++s) senders_.push_back({std::vector<bool>(per_sender)});
  }

  void add(std::string_view text) {
    ++received_;
    const auto numbered = parse_text(text, text_size_);
    // Sender and number are tested against the expected ranges before they are used as indexes, so
    // a damaged line counts as malformed and touches no sender.
    if (!numbered || numbered->sender >= senders_.size() || numbered->seq >= per_sender_) {
      ++malformed_;
      return;
    }
    SenderCheck& check = senders_[numbered->sender];
    // A repeat returns here, so it does not count as reordered as well and leaves next_expected
    // alone.
    if (check.seen[numbered->seq]) {
      ++check.duplicated;
      return;
    }
    check.seen[numbered->seq] = true;
    ++check.unique;
    // For the arrivals 0, 2, 1, 3 the 2 raises next_expected to 3, the 1 then counts as reordered
    // and the 3 is in order again. A gap is no fault at this point, since the number may still
    // come; fill() counts what never did.
    if (numbered->seq < check.next_expected) {
      ++check.reordered;
    } else {
      check.next_expected = numbered->seq + 1;
    }
  }

  // Call once, after the last add(), on a trial whose fault counts are still zero: the figures of
  // the senders are added to what is there. Lost is what was expected less the distinct numbers
  // seen, so repeats do not hide a loss.
  void fill(Trial& trial) const {
    trial.received = received_;
    trial.malformed = malformed_;
    for (const auto& check : senders_) {
      const std::uint64_t lost = per_sender_ - check.unique;
      trial.lost += lost;
      trial.duplicated += check.duplicated;
      trial.reordered += check.reordered;
      if (lost || check.duplicated || check.reordered) ++trial.faulty_senders;
    }
  }

 private:
  std::uint64_t per_sender_;
  std::size_t text_size_;
  std::vector<SenderCheck> senders_;
  std::uint64_t received_ = 0;
  std::uint64_t malformed_ = 0;
};

void check_text_file(const fs::path& path, Checker& checker) {
  std::ifstream in(path, std::ios::binary);
  // getline drops the line feed, so the checker gets the text alone. A last line without a line
  // feed is passed on too.
  for (std::string line; std::getline(in, line);) checker.add(line);
}

void check_database(const fs::path& path, Checker& checker) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  // The rowid order stands for the order of insertion, which the check for reordering needs.
  sqlite3_prepare_v2(db, "SELECT message FROM log ORDER BY rowid", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // SQLite keeps this text until the next step, so it is checked at once and not stored.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    checker.add({text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))});
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// A file that does not exist yet counts as empty, so polling may begin before the receiver has
// created it.
std::uint64_t bytes_in(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// How much has arrived so far: bytes of the text file, or rows of the database.
class Progress {
 public:
  Progress(SinkKind sink, fs::path path) : sink_(sink), path_(std::move(path)) {}
  ~Progress() {
    if (db_) sqlite3_close(db_);
  }

  std::uint64_t now() {
    if (sink_ == SinkKind::Text) return bytes_in(path_);
    // Opened on the first call that succeeds, because the database may not exist at first. SQLite
    // can hand out a handle even when opening fails, so it is closed and reset before the next
    // try.
    if (!db_ && sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return 0;
    }
    sqlite3_busy_timeout(db_, 1000);
    sqlite3_stmt* statement = nullptr;
    // If the query fails, for example while the database is locked, the last known count is
    // returned. A drop to 0 would look like a change to wait_for_arrival and move last_growth.
    std::uint64_t rows = last_rows_;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM log", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
    }
    sqlite3_finalize(statement);
    last_rows_ = rows;
    return rows;
  }

  // Polling a database takes a read lock that holds its writer back: it is asked less often.
  std::chrono::milliseconds interval() const { return sink_ == SinkKind::Text ? 1ms : 100ms; }

 private:
  SinkKind sink_;
  fs::path path_;
  sqlite3* db_ = nullptr;
  std::uint64_t last_rows_ = 0;
};

// ---- one trial: one target, one case

std::string text_sink_config(const std::string& out) {
  // The trials expect text_size + 1 bytes for each line, so the format must give the message text
  // and a line feed and nothing more.
  return "[[sinks]]\ntype = \"text-file\"\npath = \"" + out + "\"\nformat = \"%m\"\n";
}

std::string daemon_config(const Case& c, const std::string& listen, const std::string& out) {
  std::string config = "[api]\nlisten_addrs = []\n\n[[sources]]\ntype = \"syslog\"\n";
  config += "listen_addr = \"" + listen + "\"\n\n";
  if (c.sink == SinkKind::Text) {
    config += text_sink_config(out);
  } else {
    config += "[[sinks]]\ntype = \"sqlite\"\npath = \"" + out + "\"\n";
  }
  return config;
}

// Waits until everything has arrived (`progress` reaches `expected`), until nothing more has come
// for `quiet` after the last send (what is lost never comes), or until the deadline.
struct Arrival {
  // The end of the measured time: the quiet spell waited out afterwards is not part of it.
  Clock::time_point last_growth;
  Clock::time_point send_end;
  bool timed_out = false;
};

// Polls, so the times it returns are as coarse as `interval`. The tests at the end of each round
// are in order of preference: a run found complete on its last poll is not called timed out, even
// past the deadline.
template <class Progressing, class SendingDone>
Arrival wait_for_arrival(Progressing progress, std::uint64_t expected, SendingDone sending_done,
                         std::chrono::milliseconds interval, Clock::duration quiet,
                         Clock::time_point start, Clock::time_point deadline) {
  // Both times begin at `start`, so a run in which nothing arrives measures zero seconds.
  Arrival arrival{start, start};
  bool sent = false;
  std::uint64_t seen = 0;
  for (;;) {
    std::this_thread::sleep_for(interval);
    const std::uint64_t now_seen = progress();
    const auto now = Clock::now();
    if (!sent && sending_done()) {
      sent = true;
      arrival.send_end = now;
    }
    if (now_seen != seen) {
      seen = now_seen;
      arrival.last_growth = now;
    }
    // Not a test for equality: repeated lines can take the total beyond what is expected.
    if (seen >= expected) break;
    // The quiet spell counts from the later of the two times. With 10 s of quiet, growth last seen
    // at 3 s and sending over at 5 s, the wait ends after 15 s.
    if (sent && now - std::max(arrival.last_growth, arrival.send_end) > quiet) break;
    if (now > deadline) {
      arrival.timed_out = true;
      break;
    }
  }
  return arrival;
}

// Starts the receiver, waits until it is ready and notes its CPU time; pid 0 when it did not get
// ready.
struct Started {
  pid_t pid = 0;
  double cpu_before = 0;
};

Started start_receiver(const Case& c, const Target& target, const fs::path& dir,
                       const std::vector<std::string>& args, const std::string& config,
                       const Environment& environment = {}) {
  const pid_t pid = start_process(dir, args, config, environment);
  if (!wait_ready(pid)) {
    std::fprintf(stderr, "%s did not get ready for %s\n", target.label.c_str(), c.name.c_str());
    // A receiver that is running but not ready must not live on into the next trial.
    stop_process(pid);
    return {};
  }
  // The CPU time is read after the receiver got ready, so its start-up is not charged to the
  // messages.
  return {pid, cpu_seconds(pid)};
}

// Takes the figures of a receiver that is still running, stops it and checks what it wrote.
void finish_trial(Trial& trial, const Started& started, const Arrival& arrival,
                  Clock::time_point start, const std::function<void(Checker&)>& check,
                  Checker& checker) {
  trial.seconds = std::chrono::duration<double>(arrival.last_growth - start).count();
  trial.send_seconds = std::chrono::duration<double>(arrival.send_end - start).count();
  trial.timed_out = arrival.timed_out;
  // Memory and CPU come from /proc and so have to be read while the process is still there.
  trial.rss_mb = peak_rss_mb(started.pid);
  const double cpu = cpu_seconds(started.pid) - started.cpu_before;
  // Stopped before the check, so that what the receiver still writes while shutting down is in the
  // output when it is read.
  stop_process(started.pid);
  check(checker);
  checker.fill(trial);
  // Spread over what arrived, not over what was sent: 1.2 s of CPU time for 200000 messages make 6
  // us each.
  trial.cpu_us_per_message = trial.received ? cpu * 1e6 / static_cast<double>(trial.received) : 0;
  trial.ok = true;
}

Trial run_syslog_trial(const Case& c, const Target& target, const fs::path& dir,
                       const std::string& self, std::chrono::seconds timeout) {
  // The append case also comes here to send its lines as syslog messages; the transport is then
  // forced to a unix stream, whatever the case says.
  const Transport transport =
      target.receiver == Receiver::DaemonUnixStream ? Transport::UnixStream : c.transport;
  Endpoint endpoint;
  std::string listen;
  switch (transport) {
    case Transport::UnixDatagram:
    case Transport::UnixStream:
      endpoint.path = (dir / "in.sock").string();
      listen = std::string(transport == Transport::UnixDatagram ? "unixgram://" : "unixstream://") +
               endpoint.path;
      break;
    case Transport::Tcp:
    case Transport::Udp:
      endpoint.port = free_port(transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM);
      listen = std::string(transport_name(transport)) + "://127.0.0.1:" +
               std::to_string(endpoint.port);
      break;
  }
  const fs::path out = dir / (c.sink == SinkKind::Text ? "out.log" : "out.db");
  std::vector<std::string> args;
  std::string config;
  // The port or the path in the one form endpoint_of() reads back in the floor process.
  const std::string address = endpoint.port ? std::to_string(endpoint.port) : endpoint.path;
  switch (target.receiver) {
    case Receiver::Floor:
    case Receiver::BatchFloor:
      // The SQLite floor takes no transport and binds a unix datagram socket, so a case with this
      // sink has to use unixgram.
      args = c.sink == SinkKind::Sqlite
                 ? std::vector<std::string>{self, "sqlite-floor", address, out.string()}
                 : std::vector<std::string>{self,
                                            target.receiver == Receiver::Floor ? "floor"
                                                                               : "batch-floor",
                                            transport_name(transport), address, out.string()};
      break;
    case Receiver::Daemon:
    case Receiver::DaemonUnixStream:
      config = (dir / "config.toml").string();
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the daemon starts.
      std::ofstream(config) << daemon_config(c, listen, out.string());
      args = {target.binary};
      break;
  }

  Trial trial;
  const Started started = start_receiver(c, target, dir, args, config);
  if (!started.pid) return trial;
  // The append case's lines go over one connection here, as its calls go over one.
  const unsigned connections = target.receiver == Receiver::DaemonUnixStream ? 1 : c.senders;
  // A count that does not divide evenly is rounded down: 1000 messages over 64 senders make 15
  // each, 960 in all. For that reason `sent` is worked out from the share and not copied from the
  // case.
  const Lines lines{c.senders, connections, c.count / c.senders, c.text_size};
  trial.sent = lines.per_sender * c.senders;

  std::vector<int> sockets;
  // All connections are made before the clock starts, so connecting is not part of the measured
  // time.
  for (unsigned s = 0; s < connections; ++s) sockets.push_back(connect_to(transport, endpoint));
  // One failed connection gives up the whole trial, since its share of the lines could not arrive.
  // `ok` is still false at this point.
  if (std::count(sockets.begin(), sockets.end(), -1) > 0) {
    std::fprintf(stderr, "could not connect to %s for %s\n", target.label.c_str(), c.name.c_str());
    for (int fd : sockets) ::close(fd);
    stop_process(started.pid);
    return trial;
  }
  std::atomic<unsigned> senders_done{0};
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (unsigned s = 0; s < connections; ++s) {
    // `s` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    senders.emplace_back([&, s] {
      if (is_datagram(transport)) {
        // Each connection gets an equal share of the case's rate, which is given for all of them
        // together.
        send_datagrams(sockets[s], lines, s, c.rate / connections);
      } else {
        send_stream(sockets[s], lines, s);
      }
      ::shutdown(sockets[s], SHUT_WR);
      // Raised once this connection is done; wait_for_arrival takes sending as over when all of
      // them are.
      ++senders_done;
    });
  }

  // In the unit Progress reports: bytes for a text file, each line with its line feed, or rows for
  // a database.
  const std::uint64_t expected =
      c.sink == SinkKind::Text ? trial.sent * (c.text_size + 1) : trial.sent;
  Progress progress(c.sink, out);
  // UDP may drop messages, so a short silence after the last send settles the matter. The other
  // transports do not drop what they have accepted, and a receiver that is merely slow gets 10 s.
  const Arrival arrival = wait_for_arrival(
      [&] { return progress.now(); }, expected, [&] { return senders_done == connections; },
      progress.interval(), transport == Transport::Udp ? 500ms : 10s, start, start + timeout);
  // A receiver that stopped taking anything holds the senders in their sends.
  if (arrival.timed_out) {
    // Without this the senders could stay blocked in send and the joins below would not return.
    for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : senders) thread.join();
  for (int fd : sockets) ::close(fd);
  Checker checker(c.senders, lines.per_sender, c.text_size);
  finish_trial(trial, started, arrival, start, [&](Checker& into) {
    if (c.sink == SinkKind::Text) {
      check_text_file(out, into);
    } else {
      check_database(out, into);
    }
  }, checker);
  return trial;
}

std::string append_config(const std::string& out) {
  // The source names no address: run_append_trial passes the socket's path in VELTA_SOCK.
  return "[api]\nlisten_addrs = []\n\n[[sources]]\ntype = \"velta\"\n\n" + text_sink_config(out);
}

// The stand-in supervisor writes every call as fast as the extension connection takes them; the
// run ends once every line is in the file and every reply has come back.
Trial run_append_trial(const Case& c, const Target& target, const fs::path& dir,
                       const std::string& self, std::chrono::seconds timeout) {
  const std::string socket = (dir / "velta.sock").string();
  const fs::path out = dir / "out.log";
  // Must be listening before the receiver starts, because the receiver connects during its
  // start-up. On every early return below the destructor ends its threads and removes the socket.
  StandInSupervisor supervisor(socket);
  Trial trial;
  if (!supervisor.listening()) return trial;
  std::vector<std::string> args{self, "append-floor", socket, out.string()};
  std::string config;
  if (target.receiver == Receiver::Daemon) {
    config = (dir / "config.toml").string();
    std::ofstream(config) << append_config(out.string());
    args = {target.binary};
  }
  const Started started = start_receiver(
      c, target, dir, args, config,
      {{"VELTA_SOCK", socket}, {"VELTA_SERVICE", std::string(OWN_SERVICE)}});
  if (!started.pid) return trial;
  // Being ready for SIGINT is not enough here: the requests need the extension connection, so the
  // clock starts after registration.
  if (!supervisor.wait_registered(Clock::now() + 10s)) {
    std::fprintf(stderr, "%s did not register as the extension for %s\n", target.label.c_str(),
                 c.name.c_str());
    stop_process(started.pid);
    return trial;
  }
  // Rounded down, so each service gets the same number of lines.
  const std::uint64_t per_service = c.count / APPEND_SERVICES;
  trial.sent = per_service * APPEND_SERVICES;
  const auto start = Clock::now();
  supervisor.start(trial.sent);
  // Bytes in the file and replies received are added into one figure. Two lines of 10 bytes make
  // 22 bytes and 2 replies, so the target is 24, and without repeats it is reached only when both
  // parts are complete.
  const std::uint64_t expected = trial.sent * (c.text_size + 1) + trial.sent;
  const Arrival arrival = wait_for_arrival(
      [&] { return bytes_in(out) + supervisor.replies(); }, expected,
      [&] { return supervisor.all_sent(); }, 1ms, 10s, start, start + timeout);
  Checker checker(APPEND_SERVICES, per_service, c.text_size);
  finish_trial(trial, started, arrival, start, [&](Checker& into) {
    check_text_file(out, into);
  }, checker);
  // The receiver has been stopped by now, and cut() wakes whatever still waits on the connection.
  // That lets finish() join the threads, and the replies that are missing are final.
  supervisor.cut();
  trial.replies = supervisor.finish();
  return trial;
}

Trial run_trial(const Case& c, const Target& target, const fs::path& dir, const std::string& self,
                std::chrono::seconds timeout) {
  // Clears the directory so that an output file from an earlier trial cannot pass for progress.
  // Everything in `dir` is deleted, before and after, so run() hands over a subdirectory of its
  // own and not the --dir path itself.
  fs::remove_all(dir);
  fs::create_directories(dir);
  Trial trial = c.road == Road::Append && target.receiver != Receiver::DaemonUnixStream
                    ? run_append_trial(c, target, dir, self, timeout)
                    : run_syslog_trial(c, target, dir, self, timeout);
  fs::remove_all(dir);
  return trial;
}

// ---- the report

double median(std::vector<double> values) {
  // Works on its own copy, which it may sort. 3, 1, 2 give 2; 1, 2, 3, 4 give 2.5; no values give
  // 0.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string rate_text(double rate) {
  char text[32];
  // 123456 becomes "123k/s", while 9876 stays "9876/s".
  if (rate >= 10000) {
    std::snprintf(text, sizeof text, "%.0fk/s", rate / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.0f/s", rate);
  }
  return text;
}

// What the runs of one target add up to. A run that timed out counts only as such.
struct Summary {
  unsigned runs = 0;  // finished in time
  unsigned timed_out = 0;
  unsigned failed = 0;
  double rate = 0;  // medians
  double cpu = 0;
  double rss = 0;  // the highest peak
  // Holds the fault counts alone; its times and rates are not filled in. Its replies.not_ok also
  // takes in the repeated and unknown replies, as the report has one column for all three.
  Trial sum;
  std::vector<std::uint64_t> lost_per_run;
  std::uint64_t late_received = 0;  // what the runs that timed out had taken by then
  std::uint64_t late_sent = 0;
};

Summary summarize(const std::vector<Trial>& trials) {
  Summary s;
  std::vector<double> rates, cpu;
  for (const Trial& t : trials) {
    if (!t.ok) {
      ++s.failed;
      continue;
    }
    // Kept out of the medians and the fault counts: lines that had not arrived by the deadline
    // would otherwise show as lost.
    if (t.timed_out) {
      ++s.timed_out;
      s.late_received += t.received;
      s.late_sent += t.sent;
      continue;
    }
    ++s.runs;
    rates.push_back(t.seconds > 0 ? static_cast<double>(t.received) / t.seconds : 0);
    cpu.push_back(t.cpu_us_per_message);
    s.sum.lost += t.lost;
    s.sum.duplicated += t.duplicated;
    s.sum.reordered += t.reordered;
    s.sum.malformed += t.malformed;
    // The worst single run, not a sum, since the same senders may be at fault in several runs.
    s.sum.faulty_senders = std::max(s.sum.faulty_senders, t.faulty_senders);
    s.sum.replies.not_ok += t.replies.not_ok + t.replies.duplicated + t.replies.unknown;
    s.sum.replies.missing += t.replies.missing;
    s.rss = std::max(s.rss, t.rss_mb);
    s.lost_per_run.push_back(t.lost);
  }
  s.rate = median(rates);
  s.cpu = median(cpu);
  return s;
}

std::string ratio_text(double rate, double reference) {
  // Covers a floor that has no finished run, whose rate is 0, and so avoids dividing by it.
  if (reference <= 0 || rate <= 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.2fx", rate / reference);
  return text;
}

void report(const Case& c, const std::vector<Target>& targets,
            const std::map<std::string, std::vector<Trial>>& trials) {
  const bool append = c.road == Road::Append;
  // Without a batch floor among the targets the mmsg column stays blank.
  const bool batch_floor = std::any_of(targets.begin(), targets.end(), [](const Target& t) {
    return t.receiver == Receiver::BatchFloor;
  });
  if (append) {
    std::printf("\n%s: %llu lines of %zu bytes over %u services, pipelined \"append\" calls\n",
                c.name.c_str(), static_cast<unsigned long long>(c.count), c.text_size, c.senders);
  } else {
    std::printf("\n%s: %llu messages, %u sender%s%s\n", c.name.c_str(),
                static_cast<unsigned long long>(c.count), c.senders, c.senders == 1 ? "" : "s",
                c.rate > 0 ? (", paced at " + rate_text(c.rate)).c_str() : "");
  }
  std::printf("  %-20s %10s %6s %6s %9s %6s %6s %8s %8s %10s", "target", "median", "ratio",
              batch_floor ? "mmsg" : "", "lost", "dup", "reord", "senders!", "RSS MB",
              "CPU us/msg");
  std::printf(append ? " %9s %9s\n" : "\n", "bad reply", "no reply");
  std::map<Receiver, double> floor_rate;
  std::map<std::string, Summary> summaries;
  // All targets are summed up before the first row is printed, because each row needs the floors'
  // rates.
  for (const auto& target : targets) {
    summaries[target.label] = summarize(trials.at(target.label));
    if (target.binary.empty()) floor_rate[target.receiver] = summaries[target.label].rate;
  }
  for (const auto& target : targets) {
    const Summary& s = summaries[target.label];
    // Shown in place of the median when no run finished in time. A mix of timeouts and failures
    // reads as a timeout here; the notes at the end of the row give both counts.
    const char* state = s.timed_out ? "timeout" : "failed";
    std::printf("  %-20s %10s %6s %6s %9llu %6llu %6llu %8u %8.1f %10.2f", target.label.c_str(),
                s.runs ? rate_text(s.rate).c_str() : state,
                ratio_text(s.rate, floor_rate[Receiver::Floor]).c_str(),
                batch_floor ? ratio_text(s.rate, floor_rate[Receiver::BatchFloor]).c_str() : "",
                static_cast<unsigned long long>(s.sum.lost),
                static_cast<unsigned long long>(s.sum.duplicated),
                static_cast<unsigned long long>(s.sum.reordered), s.sum.faulty_senders, s.rss,
                s.cpu);
    if (append && target.receiver != Receiver::DaemonUnixStream) {
      std::printf(" %9llu %9llu", static_cast<unsigned long long>(s.sum.replies.not_ok),
                  static_cast<unsigned long long>(s.sum.replies.missing));
    } else if (append) {
      std::printf(" %9s %9s", "-", "-");
    }
    if (s.sum.malformed) std::printf(" (malformed lines!)");
    if (s.timed_out) {
      std::printf(" (%u of %zu runs timed out, with %llu of %llu lines written)", s.timed_out,
                  trials.at(target.label).size(), static_cast<unsigned long long>(s.late_received),
                  static_cast<unsigned long long>(s.late_sent));
    }
    if (s.failed) std::printf(" (%u runs failed)", s.failed);
    if (c.transport == Transport::Udp && !append) {
      std::printf("  lost per run:");
      for (const std::uint64_t lost : s.lost_per_run) {
        std::printf(" %llu", static_cast<unsigned long long>(lost));
      }
    }
    std::printf("\n");
  }
  if (append) {
    for (const auto& target : targets) {
      if (target.receiver != Receiver::DaemonUnixStream) continue;
      // Undoes the suffix targets_for() adds: "new/unixstream" leads back to "new". The search is
      // for the last slash, so a label may contain slashes itself.
      const std::string daemon = target.label.substr(0, target.label.rfind('/'));
      const double by_append = summaries[daemon].cpu;
      const double by_stream = summaries[target.label].cpu;
      // Without a finished run on both sides there are no medians to compare.
      if (!summaries[daemon].runs || !summaries[target.label].runs) continue;
      std::printf("  CPU per line, %s: append %.2f us, syslog unix stream %.2f us (%s)\n",
                  daemon.c_str(), by_append, by_stream, ratio_text(by_append, by_stream).c_str());
    }
  }
  // Shows each case as soon as it is done, even when the output goes to a pipe or a file.
  std::fflush(stdout);
}

std::vector<Case> all_cases(const Options& o) {
  return {
      {"append", Transport::UnixStream, APPEND_SERVICES, o.count, 0, SinkKind::Text, Road::Append,
       APPEND_TEXT_SIZE},
      {"unixgram", Transport::UnixDatagram, 1, o.count},
      {"unixstream", Transport::UnixStream, 1, o.count},
      {"tcp1", Transport::Tcp, 1, o.count},
      {"tcp4", Transport::Tcp, 4, o.count},
      {"tcp64", Transport::Tcp, 64, o.count},
      {"udp@25k", Transport::Udp, 1, o.count, 25000},
      {"udp@100k", Transport::Udp, 1, o.count, 100000},
      {"udp@200k", Transport::Udp, 1, o.count, 200000},
      {"sqlite", Transport::UnixDatagram, 1, o.sqlite_count, 0, SinkKind::Sqlite},
  };
}

// The floors that measure a case, then the daemons.
std::vector<Target> targets_for(const Case& c, const std::vector<Target>& daemons) {
  // Always present and first, as the ratio column is measured against it.
  std::vector<Target> targets{{"floor", "", Receiver::Floor}};
  // recvmmsg takes datagrams, and the batch floor writes text, so other cases have no use for it.
  if (c.road == Road::Syslog && c.sink == SinkKind::Text && is_datagram(c.transport)) {
    targets.push_back({"floor-mmsg", "", Receiver::BatchFloor});
  }
  targets.insert(targets.end(), daemons.begin(), daemons.end());
  if (c.road == Road::Append) {
    for (const Target& daemon : daemons) {
      // Pairs each daemon with a second target that runs the same binary on the syslog road.
      // report() finds the pair again through the label.
      targets.push_back({daemon.label + "/unixstream", daemon.binary, Receiver::DaemonUnixStream});
    }
  }
  return targets;
}

// "udp200k" names "udp@200k" too.
bool names(const Case& c, std::string name) {
  std::string own = c.name;
  std::erase(own, '@');
  std::erase(name, '@');
  return own == name;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: varuzova-load run --varuzova LABEL=PATH [--varuzova LABEL=PATH ...]\n"
               "         [--runs N] [--count N] [--sqlite-count N] [--cases a,b,...]\n"
               "         [--timeout SECONDS] [--dir PATH]\n"
               "cases: append unixgram unixstream tcp1 tcp4 tcp64 udp@25k udp@100k udp@200k "
               "sqlite\n");
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  Options o;
  // argv[1] is the mode. Every option takes exactly one value, so one standing last without a
  // value ends in usage().
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (arg == "--varuzova") {
      // Splits at the first equals sign, so the path may contain more of them.
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos) usage();
      // Made absolute because start_process changes directory before it runs the binary.
      o.targets.push_back({value.substr(0, eq), fs::absolute(value.substr(eq + 1)).string()});
    } else if (arg == "--runs") {
      o.runs = static_cast<unsigned>(std::stoul(value));
    } else if (arg == "--count") {
      o.count = std::stoull(value);
    } else if (arg == "--sqlite-count") {
      o.sqlite_count = std::stoull(value);
    } else if (arg == "--cases") {
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) o.cases.push_back(name);
    } else if (arg == "--timeout") {
      o.timeout = std::chrono::seconds(std::stoul(value));
    } else if (arg == "--dir") {
      o.dir = value;
    } else {
      usage();
    }
  }
  if (o.targets.empty() || o.runs == 0) usage();
  return o;
}

Endpoint endpoint_of(Transport transport, const std::string& address) {
  Endpoint endpoint;
  if (transport == Transport::Tcp || transport == Transport::Udp) {
    endpoint.port = static_cast<std::uint16_t>(std::stoul(address));
  } else {
    endpoint.path = address;
  }
  return endpoint;
}

// Expects argv[2] to argv[4] to be there, which main() has checked.
int send_only(int argc, char** argv) {
  const auto transport = transport_named(argv[2]);
  if (!transport) usage();
  const Endpoint endpoint = endpoint_of(*transport, argv[3]);
  const std::uint64_t count = std::stoull(argv[4]);
  const unsigned senders = argc > 5 ? static_cast<unsigned>(std::stoul(argv[5])) : 1;
  const double rate = argc > 6 ? std::stod(argv[6]) : 0;
  const Lines lines{senders, senders, count / senders};
  std::vector<std::thread> threads;
  for (unsigned s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      const int fd = connect_to(*transport, endpoint);
      // A sender that cannot connect drops out quietly while the others go on, and the exit code
      // is still 0.
      if (fd < 0) return;
      if (is_datagram(*transport)) {
        send_datagrams(fd, lines, s, rate / senders);
      } else {
        send_stream(fd, lines, s);
      }
      ::close(fd);
    });
  }
  for (auto& thread : threads) thread.join();
  return 0;
}

int run(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  std::vector<Case> cases;
  // Walks the table and not the --cases list, so cases run in the table's order and a name that
  // matches nothing is ignored as long as another one matches.
  for (const Case& c : all_cases(o)) {
    if (o.cases.empty() ||
        std::any_of(o.cases.begin(), o.cases.end(), [&](const auto& n) { return names(c, n); })) {
      cases.push_back(c);
    }
  }
  if (cases.empty()) usage();
  // Checked before anything is measured, since the append requests are written by hand and not by
  // the sdk.
  if (!append_encoding_matches()) {
    std::fprintf(stderr, "the append frames written by hand differ from velta-sdk's encoding\n");
    return 1;
  }
  // The floors are this same program started in other modes. The resolved path still works after
  // the child has changed directory, where a relative argv[0] might not.
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path dir = fs::absolute(o.dir);
  std::printf(
      "varuzova load benchmark: %u runs per target, interleaved; medians of the runs;\n"
      "ratio is to the floor (for datagrams: one recv(2) per message), mmsg to the batch floor\n"
      "(recvmmsg, 64 per call); lost/dup/reord are summed over the runs, senders! is the most\n"
      "senders (services) with a fault in one run, RSS the highest peak (VmHWM), CPU the median\n"
      "utime+stime of all the receiver's threads per message; bad reply: replies not\n"
      "{\"status\": \"ok\", \"payload\": null}, repeated or to no call; no reply: calls never\n"
      "answered; a run that takes longer than %llds is stopped and counted as timed out\n",
      o.runs, static_cast<long long>(o.timeout.count()));
  for (const Case& c : cases) {
    const std::vector<Target> targets = targets_for(c, o.targets);
    std::map<std::string, std::vector<Trial>> trials;
    for (unsigned r = 0; r < o.runs; ++r) {
      // Each run starts with another target, so none always runs first on a machine warming up.
      for (std::size_t k = 0; k < targets.size(); ++k) {
        // With three targets, run 0 goes 0, 1, 2 and run 1 goes 1, 2, 0; each target still gets
        // one trial per run.
        const Target& target = targets[(k + r) % targets.size()];
        trials[target.label].push_back(run_trial(c, target, dir / "trial", self, o.timeout));
      }
    }
    report(c, targets, trials);
  }
  return 0;
}

}  // namespace

}  // namespace load

// Picks the mode from the first argument; the floor modes are how a process started by run() comes
// back into this program. A mode that is unknown, or has the wrong number of arguments where that
// is checked, falls through to usage(), which exits with 1.
int main(int argc, char** argv) {
  using namespace load;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run") return run(argc, argv);
  if (mode == "send" && argc >= 5) return send_only(argc, argv);
  if (mode == "floor" && argc == 5) {
    const auto transport = transport_named(argv[2]);
    if (!transport) usage();
    return run_text_floor(*transport, endpoint_of(*transport, argv[3]), argv[4]);
  }
  if (mode == "batch-floor" && argc == 5) {
    const auto transport = transport_named(argv[2]);
    if (!transport) usage();
    return run_text_floor(*transport, endpoint_of(*transport, argv[3]), argv[4], true);
  }
  if (mode == "append-floor" && argc == 4) return run_append_floor(argv[2], argv[3]);
  // The braces fill the endpoint's path and leave the port at 0, which bind_socket takes as a unix
  // socket.
  if (mode == "sqlite-floor" && argc == 4) return run_sqlite_floor({argv[2]}, argv[3]);
  usage();
}
