/*
 * Starts the daemon with a generated configuration, feeds it syslog messages and compares what its
 * sinks and stderr then hold. Each test builds its TOML text, waits until the daemon is ready and
 * only then connects, since the sockets belong to the daemon. Messages come either from raw
 * sockets held by a small client class or from the logger program run as a child process. Delivery
 * is asynchronous, so the tests poll the output file, or in one case stdout and the SQLite
 * database, before they compare. Where several sources deliver independently, results are sorted
 * or awaited one by one.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "launcher.h"
#include "tests/support/sockets.h"

// run_program hands this to posix_spawnp, which takes the child's environment as an explicit
// argument.
extern char** environ;

namespace {

using test_support::free_port;
using test_support::loopback;
using test_support::unix_address;

namespace fs = std::filesystem;
using namespace e2e;

// The longest message these tests expect to pass: a datagram of 10000 bytes comes out as its first
// 8192, a stream line of 8192 bytes comes out whole, and one of 8193 gives nothing.
constexpr std::size_t BUFFER = 8192;
// Start of the line expected on stderr for a source that cannot start. Tests append the reason and
// a line feed and compare the whole text, so an extra warning fails them too.
constexpr const char* SOURCE_WARNING = "varuzova: warning: Failed to start a source: ";

// A daemon with no query API, the given sources and one text sink of the given format on out.log
// that takes every level.
std::string config_with(const std::vector<std::string>& listen_addrs,
                        const std::string& format = "%m") {
  std::string config = "[api]\nlisten_addrs = []\n";
  for (const auto& listen_addr : listen_addrs) {
    // The address stands in a TOML literal string, where backslashes mean nothing special, so it
    // must not contain a single quote. The format below goes into a basic string, where escapes do
    // apply.
    config += "[[sources]]\ntype = \"syslog\"\nlisten_addr = '" + listen_addr + "'\n";
  }
  // The lowest 32-bit level is spelled out because debug messages have level -100, which a
  // threshold of 0 would keep out.
  config += "[[sinks]]\ntype = \"text-file\"\npath = \"out.log\"\nformat = \"" + format +
            "\"\nmin_level = -2147483648\n";
  return config;
}

// Only text closed by a line feed counts: "a\nb" gives just "a", and an empty line gives an empty
// string. A line still being written is therefore not taken for a finished one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string sink_text(const Daemon& daemon) { return read_file(daemon.path("out.log")); }

// Waits (bounded) until the sink holds at least this many lines; then all of them.
std::vector<std::string> wait_for_lines(const Daemon& daemon, std::size_t count) {
  // A timeout is not reported here. The caller gets the lines there are, and its own comparison
  // then fails and shows them.
  wait_until([&] { return lines_of(sink_text(daemon)).size() >= count; });
  // The file is read once more after the wait, so the result may hold more than `count` lines;
  // callers that compare the exact content notice a surplus.
  return lines_of(sink_text(daemon));
}




// One connected client socket of a program that logs; closed when it goes.
class Peer {
 public:
  static Peer unix_socket(int type, const fs::path& path) {
    Peer peer(::socket(AF_UNIX, type, 0));
    sockaddr_un address = unix_address(path);
    // Connecting works for datagram sockets as well: it fixes the destination, so send() needs no
    // address for either type. A failure is only recorded, and the Peer is returned all the same;
    // connected() tells.
    peer.connected_ =
        ::connect(peer.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return peer;
  }
  static Peer inet_socket(int type, std::uint16_t port) {
    Peer peer(::socket(AF_INET, type, 0));
    sockaddr_in address = loopback(port);
    peer.connected_ =
        ::connect(peer.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return peer;
  }
  // The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
  // owner. Declaring this constructor also rules out copies.
  Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  ~Peer() { close(); }

  bool connected() const { return connected_; }
  // One datagram, or bytes on the stream.
  bool send(std::string_view bytes) const {
    // The loop below would make no call at all for empty input, while a datagram socket can send a
    // message of zero bytes, which one test needs.
    if (bytes.empty()) return ::send(fd_, "", 0, 0) == 0;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), 0);
      // A signal that interrupts the call before anything was sent is no failure; the same bytes
      // are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // A stream may take only part of the bytes, and the next round sends the rest. A datagram
      // goes out whole, so there the loop runs once and one call stays one message.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close() {
    // Setting -1 before closing lets a test close early to end the stream, with the destructor
    // then finding nothing left to do.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  explicit Peer(int fd) : fd_(fd) {}
  int fd_;
  bool connected_ = false;
};

// Runs a program to its end, at most a few seconds; its exit code, or -1.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer to this function's own copy of the arguments, which stays unchanged until
  // the child has been started. The array must end with a null pointer.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // WNOHANG makes each poll return at once, so a program that hangs cannot block the test beyond
  // the bounded wait.
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  // A program that outlives the wait is killed and then waited for, so that no zombie process
  // stays behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // Death by a signal also gives -1, which cannot be confused with an exit code, as those run from
  // 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The messages of the rows in the table `log`; empty while the file cannot be read.
std::vector<std::string> stored_messages(const fs::path& database) {
  std::vector<std::string> messages;
  sqlite3* db = nullptr;
  // Read-only mode does not create a missing file, so polling before the daemon has made its
  // database just gives an empty result.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT message FROM log", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite keeps the column text valid only until the next step or finalize, so it is copied
        // into a string here.
        messages.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    // After a failed prepare the statement is still null, which finalize accepts.
    sqlite3_finalize(statement);
  }
  // Closing happens on the failure path too, because SQLite usually hands out a handle even when
  // opening fails, and it has to be released.
  sqlite3_close(db);
  return messages;
}

TEST(SyslogEndToEnd, EveryTransportReachesTheSink) {
  // The ports are picked before the daemon starts because its configuration has to name them.
  const auto udp = free_port(SOCK_DGRAM);
  const auto tcp = free_port(SOCK_STREAM);
  Daemon daemon(
      {.config = config_with(
           {"udp://127.0.0.1:" + std::to_string(udp), "tcp://127.0.0.1:" + std::to_string(tcp),
            "unix://dgram.sock", "unixgram://gram.sock", "unixstream://stream.sock"},
           "%s|%T|%l{n}|%m")});
  ASSERT_TRUE(daemon.wait_ready());
  ASSERT_EQ(daemon.stderr_text(), "");
  // A priority is facility * 8 + severity: 11 is 1 * 8 + 3, facility user with severity 3, shown
  // as level 200. Likewise 12 has severity 4 and gives 100, and 15 has severity 7 and gives -100.
  EXPECT_TRUE(Peer::inet_socket(SOCK_DGRAM, udp).send("<11>1 - host udp - - - over udp"));
  EXPECT_TRUE(Peer::inet_socket(SOCK_STREAM, tcp).send("<11>1 - host tcp - - - over tcp\n"));
  EXPECT_TRUE(Peer::unix_socket(SOCK_DGRAM, daemon.path("dgram.sock")).send("<12>u: over unix"));
  EXPECT_TRUE(Peer::unix_socket(SOCK_DGRAM, daemon.path("gram.sock")).send("<15>g: over unixgram"));
  // This message has neither a priority nor a line feed. It is complete only once the temporary
  // Peer closes the stream at the end of the statement, and it is expected with no facility tag
  // and level 0.
  EXPECT_TRUE(
      Peer::unix_socket(SOCK_STREAM, daemon.path("stream.sock")).send("s: over unixstream"));
  auto lines = wait_for_lines(daemon, 5);
  // The five sources deliver independently, so the order in the file is not fixed; sorting makes
  // the comparison stable.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Syslog/g|facility:user|-100|over unixgram",
                       "Syslog/host/tcp|facility:user|200|over tcp",
                       "Syslog/host/udp|facility:user|200|over udp",
                       "Syslog/s||0|over unixstream",
                       "Syslog/u|facility:user|100|over unix",
                   }));
  auto status = daemon.interrupt();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  // The socket files stay for the next run to clear.
  for (const char* name : {"dgram.sock", "gram.sock", "stream.sock"}) {
    EXPECT_TRUE(fs::is_socket(daemon.path(name))) << name;
  }
}

TEST(SyslogEndToEnd, ADatagramIsOneMessageCutToTheBuffer) {
  Daemon daemon({.config = config_with({"unix://log.sock"})});
  ASSERT_TRUE(daemon.wait_ready());
  const Peer peer = Peer::unix_socket(SOCK_DGRAM, daemon.path("log.sock"));
  const std::string big(10000, 'x');
  // Five datagrams give three messages: the empty one and the bare "\r\n" leave no trace, "a\nb"
  // stays one message with its line feed inside, the big one is cut, and "last" loses its line
  // ending.
  for (const std::string& datagram :
       {std::string(), std::string("a\nb"), big, std::string("\r\n"), std::string("last\r\n")}) {
    EXPECT_TRUE(peer.send(datagram));
  }
  // Four line feeds are due: two from "a\nb", one after the cut message and one after "last". As
  // "last" is sent after the others on the same socket, its arrival marks the end.
  wait_for_lines(daemon, 4);
  EXPECT_EQ(sink_text(daemon), "a\nb\n" + big.substr(0, BUFFER) + "\nlast\n");
}

TEST(SyslogEndToEnd, AStreamIsOneMessagePerLineAndItsTail) {
  Daemon daemon({.config = config_with({"unixstream://log.sock"})});
  ASSERT_TRUE(daemon.wait_ready());
  const fs::path path = daemon.path("log.sock");
  // One connection at a time, each awaited: lines of different connections may interleave.
  const std::vector<std::pair<std::string, std::vector<std::string>>> connections = {
      {"a\nb", {"a", "b"}},
      {"c\r\n\n\r\n", {"c"}},
      {std::string(BUFFER, 'k'), {std::string(BUFFER, 'k')}},
      {std::string(BUFFER + 1, 'd'), {}},  // too long without a line feed: dropped
      {"marker\n", {"marker"}},
  };
  std::vector<std::string> expected;
  for (const auto& [bytes, lines] : connections) {
    Peer peer = Peer::unix_socket(SOCK_STREAM, path);
    ASSERT_TRUE(peer.connected());
    EXPECT_TRUE(peer.send(bytes));
    // Closing marks the end of the stream, which is what delivers a tail without a line feed, such
    // as "b" in the first case.
    peer.close();
    expected.insert(expected.end(), lines.begin(), lines.end());
    // A dropped line leaves nothing to wait for; the "marker" connection after it shows that the
    // source still takes messages.
    if (!lines.empty()) wait_for_lines(daemon, expected.size());
  }
  EXPECT_EQ(lines_of(sink_text(daemon)), expected);
}

TEST(SyslogEndToEnd, ABurstOverOneStreamArrivesCompleteAndInOrder) {
  constexpr int COUNT = 10000;
  Daemon daemon({.config = config_with({"unixstream://log.sock"})});
  ASSERT_TRUE(daemon.wait_ready());
  std::string burst;
  std::string expected;
  for (int i = 0; i < COUNT; ++i) {
    // 14 is 1 * 8 + 6, and "app" is the tag, so "%m" prints only what follows the colon and space.
    burst += "<14>app: message " + std::to_string(i) + "\n";
    expected += "message " + std::to_string(i) + "\n";
  }
  Peer peer = Peer::unix_socket(SOCK_STREAM, daemon.path("log.sock"));
  ASSERT_TRUE(peer.connected());
  // The socket is blocking, so a full buffer makes the send wait for the daemon to read instead of
  // losing data.
  EXPECT_TRUE(peer.send(burst));
  peer.close();
  wait_for_lines(daemon, COUNT);
  // Comparing the whole file catches lost, repeated and reordered messages alike.
  EXPECT_EQ(sink_text(daemon), expected);
}

TEST(SyslogEndToEnd, AStaleSocketIsReplacedAndAFileIsLeftAlone) {
  TempDir files;
  const fs::path stale = files / "stale.sock";
  {
    // Closing a bound socket does not remove its file, so this leaves what an ended daemon leaves:
    // a socket file that nobody serves.
    const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address = unix_address(stale);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(s);
  }
  const fs::path file = files / "file.sock";
  std::ofstream(file) << "not a socket";
  // The plain file comes first, so the test also shows that a source that fails does not keep the
  // next one from starting.
  Daemon daemon({.config = config_with({"unix://" + file.string(), "unix://" + stale.string()})});
  ASSERT_TRUE(daemon.wait_ready());
  EXPECT_EQ(daemon.stderr_text(), std::string(SOURCE_WARNING) + "path `" + file.string() +
                                      "` exists and is not a socket\n");
  EXPECT_EQ(read_file(file), "not a socket");
  EXPECT_TRUE(Peer::unix_socket(SOCK_DGRAM, stale).send("through the fresh socket"));
  wait_for_lines(daemon, 1);
  EXPECT_EQ(sink_text(daemon), "through the fresh socket\n");
}

TEST(SyslogEndToEnd, UnusableAddressesAreWarnedAboutAndSkipped) {
  // Each of the first three fails for its own reason: the scheme is matched by case, "unix:" lacks
  // the two slashes, and 99999 is above the highest port, 65535. The warnings are expected in the
  // order of the configuration.
  Daemon daemon({.config = config_with({"UDP://127.0.0.1:5514", "unix:/dev/log",
                                        "tcp://127.0.0.1:99999", "unix://ok.sock"})});
  ASSERT_TRUE(daemon.wait_ready());
  EXPECT_EQ(daemon.stderr_text(), std::string(SOURCE_WARNING) +
                                      "unsupported syslog transport `UDP`\n" + SOURCE_WARNING +
                                      "invalid syslog listen address `unix:/dev/log`\n" +
                                      SOURCE_WARNING + "invalid port value\n");
  EXPECT_TRUE(Peer::unix_socket(SOCK_DGRAM, daemon.path("ok.sock")).send("still listening"));
  wait_for_lines(daemon, 1);
  EXPECT_EQ(sink_text(daemon), "still listening\n");
}

// util-linux's logger, a client none of us wrote, in both of its header forms.
TEST(SyslogEndToEnd, MessagesFromLoggerArrive) {
  const auto udp = free_port(SOCK_DGRAM);
  const auto tcp = free_port(SOCK_STREAM);
  Daemon daemon({.config = config_with({"unix://log.sock", "unixstream://stream.sock",
                                        "udp://127.0.0.1:" + std::to_string(udp),
                                        "tcp://127.0.0.1:" + std::to_string(tcp)},
                                       "%s|%T|%l{h}|%m")});
  ASSERT_TRUE(daemon.wait_ready());
  const std::string dgram = daemon.path("log.sock").string();
  const std::string stream = daemon.path("stream.sock").string();
  // Each entry pairs a command with the end of the sink line it must cause. Without -p logger uses
  // user.notice, which is expected as facility user and level INFO.
  const std::vector<std::pair<std::vector<std::string>, std::string>> sends = {
      {{"logger", "--socket", dgram, "--socket-errors=on", "--rfc3164", "-t", "app", "-p",
        "daemon.warning", "bsd over a datagram"},
       "|facility:daemon|WARN|bsd over a datagram"},
      {{"logger", "--socket", dgram, "--socket-errors=on", "--rfc5424", "--sd-id", "ex@1",
        "--sd-param", "q=\"a\\]b\"", "-t", "app", "-p", "local3.err", "new over a datagram"},
       "|facility:local3|ERROR|new over a datagram"},
      {{"logger", "--socket", stream, "--socket-errors=on", "--rfc3164", "-t", "app",
        "bsd over a stream"},
       "|facility:user|INFO|bsd over a stream"},
      {{"logger", "--udp", "-n", "127.0.0.1", "-P", std::to_string(udp), "--rfc5424", "-t", "app",
        "-p", "mail.debug", "new over udp"},
       "|facility:mail|DEBUG|new over udp"},
      {{"logger", "--tcp", "-n", "127.0.0.1", "-P", std::to_string(tcp), "--rfc3164", "-t", "app",
        "bsd over tcp"},
       "|facility:user|INFO|bsd over tcp"},
  };
  std::size_t count = 0;
  for (const auto& [args, ending] : sends) {
    ASSERT_EQ(run_program(args), 0) << args.back();
    // One at a time: entries of different sources may arrive in either order.
    const auto lines = wait_for_lines(daemon, ++count);
    // An exact count, not a minimum: a message that was split or delivered twice would show up
    // here.
    ASSERT_EQ(lines.size(), count) << args.back();
    const std::string& line = lines.back();
    // The host is the machine's name as logger sees it; the app is the tag.
    EXPECT_TRUE(line.starts_with("Syslog/")) << line;
    EXPECT_TRUE(line.ends_with("/app" + ending)) << line;
  }
}

// The configuration that the README's run command uses, moved into a temporary directory and
// onto a free port: what logger sends to its socket reaches both of its sinks.
TEST(SyslogEndToEnd, TheExampleConfigurationTakesAMessageFromLogger) {
  const fs::path example = fs::path(__FILE__).parent_path() / "../../examples/config.toml";
  std::string config = read_file(example);
  // The replacements below change nothing when their pattern is missing, so this stops the test
  // early if the example no longer uses that path.
  ASSERT_NE(config.find("\"unix://run/log.sock\""), std::string::npos) << config;
  TempDir run_dir;
  const auto port = free_port(SOCK_DGRAM);
  config = std::regex_replace(config, std::regex("run/"), run_dir.path().string() + "/");
  config = std::regex_replace(config, std::regex("127\\.0\\.0\\.1:5514"),
                              "127.0.0.1:" + std::to_string(port));
  Daemon daemon({.config = config});
  ASSERT_TRUE(daemon.wait_ready());
  EXPECT_EQ(daemon.stderr_text(), "");
  const std::vector<std::vector<std::string>> sends = {
      {"logger", "--socket", (run_dir / "log.sock").string(), "--socket-errors=on", "-t", "demo",
       "hello over the socket"},
      {"logger", "--udp", "-n", "127.0.0.1", "-P", std::to_string(port), "-t", "demo",
       "hello over udp"}};
  for (const auto& args : sends) {
    ASSERT_EQ(run_program(args), 0) << args.back();
    EXPECT_TRUE(daemon.wait_for_stdout(args.back() + " {facility:user}\n")) << daemon.stdout_text();
  }
  // The database file itself, read beside the running daemon.
  std::vector<std::string> stored;
  // The line on stdout says nothing about the database, which is a separate sink, so its rows are
  // polled for on their own.
  wait_until([&] {
    stored = stored_messages(run_dir / "varuzova.db");
    return stored.size() >= 2;
  });
  // A SELECT without ORDER BY promises no order.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"hello over the socket", "hello over udp"}));
}

}  // namespace
