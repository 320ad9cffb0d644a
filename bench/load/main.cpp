// The load benchmark: numbered messages over each transport into the floor receivers and into
// one or more varuzova binaries, run interleaved, several runs each; every line or row that
// arrives is checked against what was sent.
//
//   varuzova-load run --varuzova LABEL=PATH [--varuzova LABEL=PATH ...] [--runs N] [--count N]
//                     [--sqlite-count N] [--cases a,b,...] [--dir PATH]
//   varuzova-load send TRANSPORT ADDRESS COUNT [SENDERS [RATE]]   (load alone, for profiling)
//   varuzova-load floor TRANSPORT ADDRESS OUT     (started by `run`)
//   varuzova-load sqlite-floor ADDRESS DB         (started by `run`)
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
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "floor.h"
#include "message.h"

namespace load {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class SinkKind { Text, Sqlite };

struct Case {
  std::string name;
  Transport transport;
  unsigned senders = 1;
  std::uint64_t count = 0;  // in all, over every sender
  double rate = 0;          // messages per second over all senders; 0 sends as fast as it can
  SinkKind sink = SinkKind::Text;
};

struct Target {
  std::string label;
  std::string binary;  // empty: this program's floor receiver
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
  bool ok = false;
};

struct Options {
  std::vector<Target> targets;
  unsigned runs = 3;
  std::uint64_t count = 200000;
  std::uint64_t sqlite_count = 2000;
  std::vector<std::string> cases;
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

std::optional<Transport> transport_named(std::string_view name) {
  for (auto t : {Transport::UnixDatagram, Transport::UnixStream, Transport::Tcp, Transport::Udp}) {
    if (name == transport_name(t)) return t;
  }
  return std::nullopt;
}

bool is_datagram(Transport t) { return t == Transport::UnixDatagram || t == Transport::Udp; }

// ---- the processes under test

std::uint16_t free_port(int type) {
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

pid_t start_process(const fs::path& dir, const std::vector<std::string>& args,
                    const std::string& config) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(dir.c_str()) != 0) std::_Exit(126);
  if (!config.empty()) ::setenv("VARUZOVA_CONFIG_FILE", config.c_str(), 1);
  const int null = ::open("/dev/null", O_RDONLY);
  const int out = ::open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(null, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // A shell that started us in the background hands SIGINT down ignored.
  ::signal(SIGINT, SIG_DFL);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  std::_Exit(127);
}

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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
    if (!mask.empty() && (std::stoull(mask, nullptr, 16) & 2) != 0) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// utime + stime, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double peak_rss_mb(pid_t pid) {
  return std::strtod(status_field(pid, "VmHWM").c_str(), nullptr) / 1024.0;
}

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

constexpr std::size_t STREAM_CHUNK = 256;  // messages per send on a stream

void send_stream(int fd, unsigned sender, std::uint64_t count) {
  std::vector<char> chunk(STREAM_CHUNK * (MESSAGE_SIZE + 1));
  for (std::uint64_t seq = 0; seq < count;) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < STREAM_CHUNK && seq < count; ++i, ++seq) {
      format_message(chunk.data() + size, sender, seq);
      size += MESSAGE_SIZE;
      chunk[size++] = '\n';
    }
    if (!send_fully(fd, chunk.data(), size)) return;
  }
}

// Paced sends keep to a schedule measured from the start, so a late message is followed by the
// ones due meanwhile at once; with no rate every send goes as soon as the previous one is taken.
void send_datagrams(int fd, unsigned sender, std::uint64_t count, double rate) {
  char message[MESSAGE_SIZE];
  const auto start = Clock::now();
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    if (rate > 0) {
      const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                   static_cast<double>(seq) * 1e9 / rate));
      while (Clock::now() < due) {
      }
    }
    format_message(message, sender, seq);
    while (::send(fd, message, MESSAGE_SIZE, 0) < 0 && errno == EINTR) {
    }
  }
}

// ---- what arrived

struct SenderCheck {
  std::vector<bool> seen;
  std::uint64_t next_expected = 0;  // one past the highest number seen so far
  std::uint64_t unique = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
};

class Checker {
 public:
  Checker(unsigned senders, std::uint64_t per_sender) : per_sender_(per_sender) {
    for (unsigned s = 0; s < senders; ++s) senders_.push_back({std::vector<bool>(per_sender)});
  }

  void add(std::string_view text) {
    ++received_;
    const auto numbered = parse_text(text);
    if (!numbered || numbered->sender >= senders_.size() || numbered->seq >= per_sender_) {
      ++malformed_;
      return;
    }
    SenderCheck& check = senders_[numbered->sender];
    if (check.seen[numbered->seq]) {
      ++check.duplicated;
      return;
    }
    check.seen[numbered->seq] = true;
    ++check.unique;
    if (numbered->seq < check.next_expected) {
      ++check.reordered;
    } else {
      check.next_expected = numbered->seq + 1;
    }
  }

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
  std::vector<SenderCheck> senders_;
  std::uint64_t received_ = 0;
  std::uint64_t malformed_ = 0;
};

void check_text_file(const fs::path& path, Checker& checker) {
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) checker.add(line);
}

void check_database(const fs::path& path, Checker& checker) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT message FROM log ORDER BY rowid", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    checker.add({text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))});
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// How much has arrived so far: bytes of the text file, or rows of the database.
class Progress {
 public:
  Progress(SinkKind sink, fs::path path) : sink_(sink), path_(std::move(path)) {}
  ~Progress() {
    if (db_) sqlite3_close(db_);
  }

  std::uint64_t now() {
    if (sink_ == SinkKind::Text) {
      struct stat status {};
      return ::stat(path_.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    }
    if (!db_ && sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return 0;
    }
    sqlite3_busy_timeout(db_, 1000);
    sqlite3_stmt* statement = nullptr;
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

std::string daemon_config(const Case& c, const std::string& listen, const std::string& out) {
  std::string config = "[api]\nlisten_addrs = []\n\n[[sources]]\ntype = \"syslog\"\n";
  config += "listen_addr = \"" + listen + "\"\n\n[[sinks]]\n";
  if (c.sink == SinkKind::Text) {
    config += "type = \"text-file\"\npath = \"" + out + "\"\nformat = \"%m\"\n";
  } else {
    config += "type = \"sqlite\"\npath = \"" + out + "\"\n";
  }
  return config;
}

Trial run_trial(const Case& c, const Target& target, const fs::path& dir, const std::string& self) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  Endpoint endpoint;
  std::string listen;
  switch (c.transport) {
    case Transport::UnixDatagram:
    case Transport::UnixStream:
      endpoint.path = (dir / "in.sock").string();
      listen = std::string(c.transport == Transport::UnixDatagram ? "unixgram://" : "unixstream://") +
               endpoint.path;
      break;
    case Transport::Tcp:
    case Transport::Udp:
      endpoint.port = free_port(c.transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM);
      listen = std::string(transport_name(c.transport)) + "://127.0.0.1:" +
               std::to_string(endpoint.port);
      break;
  }
  const fs::path out = dir / (c.sink == SinkKind::Text ? "out.log" : "out.db");
  std::vector<std::string> args;
  std::string config;
  if (target.binary.empty()) {
    const std::string address = endpoint.port ? std::to_string(endpoint.port) : endpoint.path;
    args = c.sink == SinkKind::Text
               ? std::vector<std::string>{self, "floor", transport_name(c.transport), address,
                                          out.string()}
               : std::vector<std::string>{self, "sqlite-floor", address, out.string()};
  } else {
    config = (dir / "config.toml").string();
    std::ofstream(config) << daemon_config(c, listen, out.string());
    args = {target.binary};
  }

  Trial trial;
  const pid_t pid = start_process(dir, args, config);
  if (!wait_ready(pid)) {
    std::fprintf(stderr, "%s did not get ready for %s\n", target.label.c_str(), c.name.c_str());
    stop_process(pid);
    return trial;
  }
  const double cpu_before = cpu_seconds(pid);
  const std::uint64_t per_sender = c.count / c.senders;
  trial.sent = per_sender * c.senders;

  std::vector<int> sockets;
  for (unsigned s = 0; s < c.senders; ++s) sockets.push_back(connect_to(c.transport, endpoint));
  if (std::count(sockets.begin(), sockets.end(), -1) > 0) {
    std::fprintf(stderr, "could not connect to %s for %s\n", target.label.c_str(), c.name.c_str());
    stop_process(pid);
    return trial;
  }
  std::atomic<unsigned> senders_done{0};
  Clock::time_point send_end;
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (unsigned s = 0; s < c.senders; ++s) {
    senders.emplace_back([&, s] {
      if (is_datagram(c.transport)) {
        send_datagrams(sockets[s], s, per_sender, c.rate / c.senders);
      } else {
        send_stream(sockets[s], s, per_sender);
      }
      ::shutdown(sockets[s], SHUT_WR);
      if (++senders_done == c.senders) send_end = Clock::now();
    });
  }

  // Done once everything has arrived, or once nothing more has come for a while after the last
  // send: a datagram lost on UDP never comes.
  const std::uint64_t expected =
      c.sink == SinkKind::Text ? trial.sent * (TEXT_SIZE + 1) : trial.sent;
  const auto quiet = c.transport == Transport::Udp ? 500ms : 10s;
  Progress progress(c.sink, out);
  std::uint64_t seen = 0;
  auto last_growth = start;
  for (;;) {
    std::this_thread::sleep_for(progress.interval());
    const std::uint64_t now_seen = progress.now();
    const auto now = Clock::now();
    if (now_seen != seen) {
      seen = now_seen;
      last_growth = now;
    }
    if (seen >= expected) break;
    if (senders_done == c.senders && now - std::max(last_growth, send_end) > quiet) break;
  }
  for (auto& thread : senders) thread.join();
  for (int fd : sockets) ::close(fd);
  trial.seconds = std::chrono::duration<double>(last_growth - start).count();
  trial.send_seconds = std::chrono::duration<double>(send_end - start).count();
  trial.rss_mb = peak_rss_mb(pid);
  const double cpu = cpu_seconds(pid) - cpu_before;
  stop_process(pid);

  Checker checker(c.senders, per_sender);
  if (c.sink == SinkKind::Text) {
    check_text_file(out, checker);
  } else {
    check_database(out, checker);
  }
  checker.fill(trial);
  trial.cpu_us_per_message = trial.received ? cpu * 1e6 / static_cast<double>(trial.received) : 0;
  trial.ok = true;
  fs::remove_all(dir);
  return trial;
}

// ---- the report

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string rate_text(double rate) {
  char text[32];
  if (rate >= 10000) {
    std::snprintf(text, sizeof text, "%.0fk/s", rate / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.0f/s", rate);
  }
  return text;
}

void report(const Case& c, const std::vector<Target>& targets,
            const std::map<std::string, std::vector<Trial>>& trials) {
  std::printf("\n%s: %llu messages, %u sender%s%s\n", c.name.c_str(),
              static_cast<unsigned long long>(c.count), c.senders, c.senders == 1 ? "" : "s",
              c.rate > 0 ? (", paced at " + rate_text(c.rate)).c_str() : "");
  std::printf("  %-12s %10s %6s %9s %6s %6s %8s %8s %10s\n", "target", "median", "ratio", "lost",
              "dup", "reord", "senders!", "RSS MB", "CPU us/msg");
  double floor_rate = 0;
  for (const auto& target : targets) {
    std::vector<double> rates, cpu;
    Trial sum;
    double rss = 0;
    unsigned runs = 0;
    for (const Trial& t : trials.at(target.label)) {
      if (!t.ok) continue;
      ++runs;
      rates.push_back(t.seconds > 0 ? static_cast<double>(t.received) / t.seconds : 0);
      cpu.push_back(t.cpu_us_per_message);
      sum.lost += t.lost;
      sum.duplicated += t.duplicated;
      sum.reordered += t.reordered;
      sum.malformed += t.malformed;
      sum.faulty_senders = std::max(sum.faulty_senders, t.faulty_senders);
      rss = std::max(rss, t.rss_mb);
    }
    const double rate = median(rates);
    if (target.binary.empty()) floor_rate = rate;
    char ratio[16] = "-";
    if (floor_rate > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", rate / floor_rate);
    std::printf("  %-12s %10s %6s %9llu %6llu %6llu %8u %8.1f %10.2f%s\n", target.label.c_str(),
                runs ? rate_text(rate).c_str() : "failed", ratio,
                static_cast<unsigned long long>(sum.lost),
                static_cast<unsigned long long>(sum.duplicated),
                static_cast<unsigned long long>(sum.reordered), sum.faulty_senders, rss,
                median(cpu), sum.malformed ? " (malformed lines!)" : "");
  }
  std::fflush(stdout);
}

std::vector<Case> all_cases(const Options& o) {
  return {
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

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: varuzova-load run --varuzova LABEL=PATH [--varuzova LABEL=PATH ...]\n"
               "         [--runs N] [--count N] [--sqlite-count N] [--cases a,b,...] [--dir PATH]\n"
               "cases: unixgram unixstream tcp1 tcp4 tcp64 udp@25k udp@100k udp@200k sqlite\n");
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (arg == "--varuzova") {
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos) usage();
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

int send_only(int argc, char** argv) {
  const auto transport = transport_named(argv[2]);
  if (!transport) usage();
  const Endpoint endpoint = endpoint_of(*transport, argv[3]);
  const std::uint64_t count = std::stoull(argv[4]);
  const unsigned senders = argc > 5 ? static_cast<unsigned>(std::stoul(argv[5])) : 1;
  const double rate = argc > 6 ? std::stod(argv[6]) : 0;
  std::vector<std::thread> threads;
  for (unsigned s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      const int fd = connect_to(*transport, endpoint);
      if (fd < 0) return;
      if (is_datagram(*transport)) {
        send_datagrams(fd, s, count / senders, rate / senders);
      } else {
        send_stream(fd, s, count / senders);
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
  for (const Case& c : all_cases(o)) {
    if (o.cases.empty() || std::find(o.cases.begin(), o.cases.end(), c.name) != o.cases.end()) {
      cases.push_back(c);
    }
  }
  if (cases.empty()) usage();
  std::vector<Target> targets{{"floor", ""}};
  targets.insert(targets.end(), o.targets.begin(), o.targets.end());
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path dir = fs::absolute(o.dir);
  std::printf("varuzova load benchmark: %u runs per target, interleaved; medians of the runs;\n"
              "lost/dup/reord are summed over the runs, senders! is the most senders with a fault\n"
              "in one run, RSS the highest peak (VmHWM), CPU the median utime+stime per message\n",
              o.runs);
  for (const Case& c : cases) {
    std::map<std::string, std::vector<Trial>> trials;
    for (unsigned r = 0; r < o.runs; ++r) {
      // Each run starts with another target, so none always runs first on a machine warming up.
      for (std::size_t k = 0; k < targets.size(); ++k) {
        const Target& target = targets[(k + r) % targets.size()];
        trials[target.label].push_back(run_trial(c, target, dir / "trial", self));
      }
    }
    report(c, targets, trials);
  }
  return 0;
}

}  // namespace

}  // namespace load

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
  if (mode == "sqlite-floor" && argc == 4) return run_sqlite_floor({argv[2]}, argv[3]);
  usage();
}
