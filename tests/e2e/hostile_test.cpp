// Peers that misbehave on purpose, against the real binary: endless lines, crowds of idle and
// half-closed connections, junk datagrams, stalled or garbage query clients and clients that
// never read their replies. Each may cost the daemon a bounded buffer or a task of its own; none
// may crash it, grow it without bound, or hold up a peer that behaves.

#include <arpa/inet.h>
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api_client.h"
#include "launcher.h"
#include "tests/support/sockets.h"

namespace {

using test_support::free_port;

using namespace e2e;
namespace fs = std::filesystem;

// The daemon's stream read buffer, and the most a pending line may hold without its line feed.
constexpr std::size_t BUFFER = 8192;
constexpr std::size_t MAX_UDP_PAYLOAD = 65507;
constexpr std::size_t MAX_BODY = 65535;

// --- Peers ---------------------------------------------------------------------------------

// A client socket whose sends and receives give up after a few seconds: a daemon that stops
// reading fails the test instead of hanging it.
class Peer {
 public:
  static Peer unix_socket(int type, const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    std::memcpy(address.sun_path, text.data(), std::min(text.size(), sizeof address.sun_path - 1));
    return Peer(AF_UNIX, type, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  static Peer loopback(int type, std::uint16_t port) {
    const sockaddr_in address = loopback_address(port);
    return Peer(AF_INET, type, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  static sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  Peer& operator=(Peer&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      connected_ = other.connected_;
    }
    return *this;
  }
  ~Peer() { close(); }

  bool connected() const { return connected_; }

  // One datagram, or bytes on the stream, whole.
  bool send(std::string_view bytes) const {
    if (bytes.empty()) return ::send(fd_, "", 0, MSG_NOSIGNAL) == 0;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(std::span<const std::uint8_t> bytes) const {
    return send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }

  // Ends a TCP connection with a reset rather than an orderly close.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }

  // True when the daemon closes its end before sending a byte (it never sends any here).
  bool closed_by_peer() const {
    char byte;
    for (;;) {
      const ssize_t n = ::recv(fd_, &byte, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      return n == 0;
    }
  }

  // One frame of the query API: its body, or nothing when the stream ends first or a read times
  // out.
  std::optional<Bytes> receive_frame() const {
    std::uint8_t length[2];
    if (!receive_exactly(length, 2)) return std::nullopt;
    Bytes body(length[0] | static_cast<std::size_t>(length[1]) << 8);
    if (!receive_exactly(body.data(), body.size())) return std::nullopt;
    return body;
  }

  int fd() const { return fd_; }

  // Bytes that have arrived and not been read yet.
  int queued() const {
    int bytes = 0;
    return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : -1;
  }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  Peer(int family, int type, const sockaddr* address, socklen_t length)
      : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {
    const timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = fd_ >= 0 && ::connect(fd_, address, length) == 0;
  }

  bool receive_exactly(std::uint8_t* into, std::size_t count) const {
    while (count > 0) {
      const ssize_t n = ::recv(fd_, into, count, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      into += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};


// --- The daemon's side ---------------------------------------------------------------------

// No query API unless given, the syslog sources, and a text sink of the message alone on out.log
// that takes every level.
std::string syslog_config(const std::vector<std::string>& listen_addrs,
                          const std::string& api = "[]") {
  std::string config = "[api]\nlisten_addrs = " + api + "\n";
  for (const auto& listen_addr : listen_addrs) {
    config += "[[sources]]\ntype = \"syslog\"\nlisten_addr = '" + listen_addr + "'\n";
  }
  config +=
      "[[sinks]]\ntype = \"text-file\"\npath = \"out.log\"\nformat = \"%m\"\n"
      "min_level = -2147483648\n";
  return config;
}

std::vector<std::string> sink_lines(const Daemon& daemon) {
  const std::string text = read_file(daemon.path("out.log"));
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool holds_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Waits (bounded) until the sink holds every one of these lines.
bool wait_for_lines(const Daemon& daemon, const std::vector<std::string>& wanted,
                    std::chrono::milliseconds timeout = 10s) {
  return wait_until(
      [&] {
        const auto lines = sink_lines(daemon);
        return std::all_of(wanted.begin(), wanted.end(),
                           [&](const std::string& line) { return holds_line(lines, line); });
      },
      timeout);
}

bool wait_for_line(const Daemon& daemon, const std::string& line,
                   std::chrono::milliseconds timeout = 10s) {
  return wait_for_lines(daemon, {line}, timeout);
}

// How many descriptors the process has open.
std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  const fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? 0 : static_cast<std::size_t>(std::distance(fds, fs::directory_iterator()));
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void expect_clean_exit(Daemon& daemon) {
  const auto status = daemon.interrupt();
  ASSERT_TRUE(status) << "the daemon did not end on SIGINT";
  EXPECT_EQ(exit_code(*status), 0);
}

// A message of the facility user, so that the sink shows `text` alone.
std::string line_of(const std::string& text) { return "<14>app: " + text + "\n"; }

// --- Syslog stream peers -------------------------------------------------------------------

// Two peers, one on a unix stream and one over TCP, each send 32 MiB without a line feed while a
// third keeps logging. A reader keeps at most one read beyond its pending limit, so the daemon's
// peak memory stays near where it started, and once the endless lines end the line that closes
// them is no longer than that.
TEST(HostileStreamPeers, AnEndlessLineCostsOnlyItsPendingBuffer) {
  constexpr std::size_t CHUNK = 64 * 1024;
  constexpr std::size_t CHUNKS = 512;  // 32 MiB per endless line
  // Kept whole, one line alone would cost 32 MiB. The daemon grows by well under 1 MiB here;
  // under AddressSanitizer its allocator adds a few MiB of its own, whatever the input.
  constexpr long SLACK_KIB = 10 * 1024;
  const std::uint16_t port = free_port(SOCK_STREAM);
  Daemon daemon({.config = syslog_config(
                     {"unixstream://log.sock", "tcp://127.0.0.1:" + std::to_string(port)})});
  ASSERT_TRUE(daemon.wait_ready());
  Peer good = Peer::unix_socket(SOCK_STREAM, daemon.path("log.sock"));
  ASSERT_TRUE(good.connected());
  ASSERT_TRUE(good.send(line_of("good 0")));
  ASSERT_TRUE(wait_for_line(daemon, "good 0"));
  const long baseline = status_kib(daemon.pid(), "VmRSS");
  ASSERT_GT(baseline, 0);

  std::vector<Peer> endless;
  endless.push_back(Peer::unix_socket(SOCK_STREAM, daemon.path("log.sock")));
  endless.push_back(Peer::loopback(SOCK_STREAM, port));
  for (const Peer& peer : endless) ASSERT_TRUE(peer.connected());
  const std::string chunk(CHUNK, 'x');
  for (std::size_t i = 0; i < CHUNKS; ++i) {
    for (const Peer& peer : endless) ASSERT_TRUE(peer.send(chunk)) << "chunk " << i;
    // The well-behaved connection is served while the endless lines are still going on.
    if (i % 128 == 127) {
      const std::string text = "good " + std::to_string(i);
      ASSERT_TRUE(good.send(line_of(text)));
      ASSERT_TRUE(wait_for_line(daemon, text)) << text;
    }
  }
  const long peak = status_kib(daemon.pid(), "VmHWM");
  EXPECT_LE(peak - baseline, SLACK_KIB) << "baseline " << baseline << " kB, peak " << peak << " kB";

  // The endless lines end; what follows on the same connections arrives as usual.
  ASSERT_TRUE(endless[0].send("\n" + line_of("after the endless unix line")));
  ASSERT_TRUE(endless[1].send("\n" + line_of("after the endless tcp line")));
  ASSERT_TRUE(
      wait_for_lines(daemon, {"after the endless unix line", "after the endless tcp line"}));
  std::size_t endings = 0;
  for (const std::string& line : sink_lines(daemon)) {
    if (!line.starts_with('x')) continue;
    ++endings;
    EXPECT_EQ(line.find_first_not_of('x'), std::string::npos);
    EXPECT_LE(line.size(), 2 * BUFFER) << "the reader kept more than its pending limit";
  }
  EXPECT_LE(endings, 2u);
  expect_clean_exit(daemon);
}

// Three hundred connections over both stream transports: a third send nothing, a third send half
// a line and wait, a third send half a line and end their write direction. The half-closed ones
// get their tail parsed and their connection closed; the waiting halves stay pending until their
// peers close; a well-behaved peer is served throughout; the daemon ends on SIGINT with the idle
// ones still connected.
TEST(HostileStreamPeers, CrowdsOfIdleHalfAndHalfClosedConnections) {
  constexpr int CONNECTIONS = 300;
  const std::uint16_t port = free_port(SOCK_STREAM);
  Daemon daemon({.config = syslog_config(
                     {"unixstream://log.sock", "tcp://127.0.0.1:" + std::to_string(port)})});
  ASSERT_TRUE(daemon.wait_ready());
  auto connect = [&](int i) {
    return i % 2 == 0 ? Peer::unix_socket(SOCK_STREAM, daemon.path("log.sock"))
                      : Peer::loopback(SOCK_STREAM, port);
  };
  std::vector<Peer> idle;
  std::vector<Peer> halves;
  std::vector<Peer> half_closed;
  std::vector<std::string> halves_text;
  std::vector<std::string> tails_text;
  for (int i = 0; i < CONNECTIONS; ++i) {
    Peer peer = connect(i);
    ASSERT_TRUE(peer.connected()) << "connection " << i;
    if (i % 3 == 0) {
      idle.push_back(std::move(peer));
      continue;
    }
    const std::string text = (i % 3 == 1 ? "half " : "tail ") + std::to_string(i);
    ASSERT_TRUE(peer.send("<14>app: " + text));  // no line feed
    if (i % 3 == 1) {
      halves.push_back(std::move(peer));
      halves_text.push_back(text);
    } else {
      peer.shutdown_write();
      half_closed.push_back(std::move(peer));
      tails_text.push_back(text);
    }
  }
  // One more that resets its TCP connection after half a line: a failed read ends the stream too.
  Peer resetting = Peer::loopback(SOCK_STREAM, port);
  ASSERT_TRUE(resetting.connected());
  ASSERT_TRUE(resetting.send(line_of("reset peer accepted")));
  ASSERT_TRUE(wait_for_line(daemon, "reset peer accepted"));
  ASSERT_TRUE(resetting.send("<14>app: tail of the reset peer"));
  resetting.reset();
  tails_text.push_back("tail of the reset peer");

  Peer good = Peer::unix_socket(SOCK_STREAM, daemon.path("log.sock"));
  ASSERT_TRUE(good.connected());
  ASSERT_TRUE(good.send(line_of("served amid the crowd")));
  EXPECT_TRUE(wait_for_line(daemon, "served amid the crowd"));
  EXPECT_TRUE(wait_for_lines(daemon, tails_text));
  for (const Peer& peer : half_closed) {
    EXPECT_TRUE(peer.closed_by_peer()) << "a half-closed connection was left open";
  }
  for (const std::string& line : sink_lines(daemon)) {
    EXPECT_FALSE(line.starts_with("half ")) << "a line was cut before its end: " << line;
  }

  halves.clear();  // closing them ends their streams: each pending half is parsed as it is
  EXPECT_TRUE(wait_for_lines(daemon, halves_text));
  ASSERT_TRUE(daemon.running());
  expect_clean_exit(daemon);
}

// With its descriptors used up the daemon cannot accept, and the connections wait in the
// listener's backlog; the connections already accepted are served meanwhile, and once
// descriptors are free again accepting resumes by itself.
TEST(HostileStreamPeers, AcceptingResumesOnceDescriptorsAreFree) {
  constexpr int FLOOD = 40;
  Daemon daemon({.config = syslog_config({"unixstream://log.sock"}), .max_fds = 20});
  ASSERT_TRUE(daemon.wait_ready());
  const fs::path socket = daemon.path("log.sock");
  Peer good = Peer::unix_socket(SOCK_STREAM, socket);
  ASSERT_TRUE(good.connected());
  ASSERT_TRUE(good.send(line_of("before the flood")));
  ASSERT_TRUE(wait_for_line(daemon, "before the flood"));

  std::vector<Peer> flood;
  for (int i = 0; i < FLOOD; ++i) {
    flood.push_back(Peer::unix_socket(SOCK_STREAM, socket));
    ASSERT_TRUE(flood.back().connected()) << "connection " << i;
  }
  // The last of them cannot have been accepted: there are not enough descriptors for it.
  ASSERT_TRUE(flood.back().send(line_of("from the backlog")));
  ASSERT_TRUE(good.send(line_of("during the flood")));
  EXPECT_TRUE(wait_for_line(daemon, "during the flood"));

  // Freeing descriptors lets the backlog in, the one that sent a line among them.
  for (int i = 0; i + 1 < FLOOD; ++i) flood[static_cast<std::size_t>(i)].close();
  EXPECT_TRUE(wait_for_line(daemon, "from the backlog"));
  Peer late = Peer::unix_socket(SOCK_STREAM, socket);
  ASSERT_TRUE(late.connected());
  ASSERT_TRUE(late.send(line_of("after the flood")));
  EXPECT_TRUE(wait_for_line(daemon, "after the flood"));
  expect_clean_exit(daemon);
}

// --- Syslog datagram peers -----------------------------------------------------------------

// Bytes that a sender may put in a datagram, hand-picked to poke at the parser's corners, and
// then seeded random ones of every length up to what UDP carries.
std::vector<std::string> junk_datagrams() {
  std::vector<std::string> junk = {
      "",
      std::string(1, '\0'),
      std::string(BUFFER, '\0'),
      std::string(MAX_UDP_PAYLOAD, '\0'),
      "\n\n\n",
      "\r\n",
      "\xff\xfe\xfd",
      "\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80",  // overlong, surrogate, beyond U+10FFFF
      "\xf0\x9f\x98",                          // a sequence cut short
      "<",
      "<>",
      "<+>",
      "<99999999999999999999>x",
      "<192>x",
      "<191>",
      "<0>1",
      "<13>1 ",
      "<13>1 - - - - - [",
      "<13>1 - - - - - [a b=\"\\",
      "<13>Jan  1 00:00:00",
      "<13>Jan  1 00:00:00 host " + std::string(49, 't') + ":",
      "\xe3\x80\x80\xc2\x85\xc2\xa0",  // only Unicode white space
      std::string(BUFFER + 1, '<'),
      std::string(MAX_UDP_PAYLOAD, '\xff'),
  };
  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> small(1, 64);
  std::uniform_int_distribution<std::size_t> any(1, MAX_UDP_PAYLOAD);
  for (int i = 0; i < 150; ++i) {
    std::string datagram(i % 2 == 0 ? small(random) : any(random), '\0');
    for (char& c : datagram) c = static_cast<char>(byte(random));
    junk.push_back(std::move(datagram));
  }
  return junk;
}

// Junk of every kind over UDP and a unix datagram socket. Nothing crashes, and a message sent
// after it arrives exactly as sent: the reused receive buffer shows nothing of an earlier, longer
// datagram. UDP may lose datagrams while the daemon is busy, so its markers are sent again until
// one arrives.
TEST(HostileDatagramPeers, JunkLeavesBothSocketsServing) {
  const std::uint16_t port = free_port(SOCK_DGRAM);
  Daemon daemon(
      {.config = syslog_config({"unix://log.sock", "udp://127.0.0.1:" + std::to_string(port)})});
  ASSERT_TRUE(daemon.wait_ready());
  Peer unix_peer = Peer::unix_socket(SOCK_DGRAM, daemon.path("log.sock"));
  Peer udp_peer = Peer::loopback(SOCK_DGRAM, port);
  ASSERT_TRUE(unix_peer.connected());
  ASSERT_TRUE(udp_peer.connected());

  auto udp_until_seen = [&](const std::string& datagram, const std::string& line) {
    return wait_until([&] {
      udp_peer.send(datagram);  // a datagram the full socket dropped is simply sent again
      return wait_for_line(daemon, line, 50ms);
    });
  };

  const auto junk = junk_datagrams();
  for (std::size_t i = 0; i < junk.size(); ++i) {
    ASSERT_TRUE(unix_peer.send(junk[i])) << "junk " << i << " over the unix socket";
    udp_peer.send(junk[i]);  // UDP drops what does not fit; that is not a failure
    if (i % 25 == 24 || i + 1 == junk.size()) {
      const std::string unix_marker = "unix marker " + std::to_string(i);
      const std::string udp_marker = "udp marker " + std::to_string(i);
      ASSERT_TRUE(unix_peer.send("<14>app: " + unix_marker));
      EXPECT_TRUE(wait_for_line(daemon, unix_marker)) << unix_marker;
      EXPECT_TRUE(udp_until_seen("<14>app: " + udp_marker, udp_marker)) << udp_marker;
    }
  }

  // The largest UDP datagram is cut to the buffer like any other.
  const std::string big = "<14>big: " + std::string(MAX_UDP_PAYLOAD - 9, 'b');
  const std::string cut(BUFFER - 9, 'b');
  EXPECT_TRUE(udp_until_seen(big, cut));
  for (const std::string& line : sink_lines(daemon)) {
    if (line.starts_with("bbb")) EXPECT_EQ(line, cut);
  }
  ASSERT_TRUE(daemon.running());
  expect_clean_exit(daemon);
}

// --- Query API peers -----------------------------------------------------------------------

const std::string API_SOCKET = "api.sock";

// A query API on api.sock in front of one SQLite sink over `database`, written beforehand with
// write_database.
std::string api_config(const fs::path& database) {
  return "[api]\nlisten_addrs = [\"unix://" + API_SOCKET +
         "\"]\n[[sinks]]\ntype = \"sqlite\"\npath = \"" + database.string() + "\"\n";
}

// The entries of write_database: identifiers ending in the row number, timestamps 1, 2, ...,
// messages of `size` bytes, the tag "fixture".

std::string row_uuid(int row) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "00000000-0000-7000-8000-%012d", row);
  return uuid;
}

std::string row_message(int row, std::size_t size) {
  std::string text = "row " + std::to_string(row) + " ";
  text.resize(size, static_cast<char>('a' + row % 26));
  return text;
}

void write_database(const fs::path& path, int rows, std::size_t message_size) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE log(uuid TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, "
                         "source TEXT NOT NULL, tags TEXT NOT NULL, level INTEGER NOT NULL, "
                         "message TEXT NOT NULL, payloads TEXT NOT NULL); BEGIN",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (int row = 1; row <= rows; ++row) {
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db, "INSERT INTO log VALUES(?1, ?2, 'Fixture/a/b', 'fixture', 0, ?3, '')", -1,
                  &insert, nullptr),
              SQLITE_OK);
    const std::string uuid = row_uuid(row);
    const std::string message = row_message(row, message_size);
    sqlite3_bind_text(insert, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, row);
    sqlite3_bind_text(insert, 3, message.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
  }
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::vector<std::string> messages_of(const std::optional<Reply>& reply) {
  std::vector<std::string> messages;
  if (reply && reply->entries) {
    for (const auto& entry : *reply->entries) messages.push_back(entry.message);
  } else {
    messages.push_back(reply ? "<not a list: " + reply->json + ">" : "<no reply>");
  }
  return messages;
}

std::vector<std::string> expected_messages(int rows, std::size_t size) {
  std::vector<std::string> messages;
  for (int row = 1; row <= rows; ++row) messages.push_back(row_message(row, size));
  return messages;
}

std::string error_of(const std::optional<Reply>& reply) {
  if (!reply) return "<no reply>";
  return reply->error ? *reply->error : "<answered: " + reply->json + ">";
}

// Raw BSON, for bodies no encoder writes.
void append_i32(Bytes& out, std::size_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
  }
}

// `levels` documents (type 0x03) or arrays (0x04) of one element each, keyed `key`, the
// innermost around `inner`.
Bytes nest(const Bytes& inner, std::uint8_t type, std::string_view key, std::size_t levels) {
  const std::size_t step = 4 + 1 + key.size() + 1 + 1;
  Bytes out;
  out.reserve(inner.size() + step * levels);
  for (std::size_t level = levels; level > 0; --level) {
    append_i32(out, inner.size() + step * level);
    out.push_back(type);
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(0);
  }
  out.insert(out.end(), inner.begin(), inner.end());
  out.insert(out.end(), levels, 0);
  return out;
}

const Bytes EMPTY_DOCUMENT = {5, 0, 0, 0, 0};

// A request whose "params" is the document or array given raw, before or after "method".
Bytes request_with_params(std::string_view method, const Bytes& params, bool params_first,
                          bool as_array = false) {
  bson_t body = BSON_INITIALIZER;
  bson_t value;
  EXPECT_TRUE(bson_init_static(&value, params.data(), params.size()));
  auto append_params = [&] {
    if (as_array) {
      bson_append_array(&body, "params", -1, &value);
    } else {
      bson_append_document(&body, "params", -1, &value);
    }
  };
  if (params_first) append_params();
  bson_append_utf8(&body, "method", -1, method.data(), static_cast<int>(method.size()));
  if (!params_first) append_params();
  const Bytes bytes(bson_get_data(&body), bson_get_data(&body) + body.len);
  bson_destroy(&body);
  return bytes;
}

// A search over the filter given raw, limit 4096.
Bytes search_with_filter(const Bytes& filter, bool params_first) {
  bson_t condition = BSON_INITIALIZER;
  bson_t filter_document;
  EXPECT_TRUE(bson_init_static(&filter_document, filter.data(), filter.size()));
  bson_append_document(&condition, "filter", -1, &filter_document);
  bson_append_bool(&condition, "rev", -1, false);
  bson_append_int64(&condition, "from", -1, 0);
  bson_append_int64(&condition, "limit", -1, 4096);
  const Bytes params(bson_get_data(&condition), bson_get_data(&condition) + condition.len);
  bson_destroy(&condition);
  return request_with_params(SEARCH_ENTRIES, params, params_first);
}

// {"HasTag": "fixture"} inside `nots` documents {"Not": ...}.
Bytes negated_tag_filter(std::size_t nots) {
  return nest(bson_from_json(R"({"HasTag": "fixture"})"), 0x03, "Not", nots);
}

// Bodies of the right outer form (length field, last byte 0) and seeded random insides.
std::vector<Bytes> garbage_bodies() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> small(5, 64);
  std::uniform_int_distribution<std::size_t> any(5, MAX_BODY);
  std::vector<Bytes> bodies;
  for (int i = 0; i < 60; ++i) {
    Bytes body(i % 2 == 0 ? small(random) : any(random));
    for (auto& b : body) b = static_cast<std::uint8_t>(byte(random));
    for (int k = 0; k < 4; ++k) body[static_cast<std::size_t>(k)] = (body.size() >> (8 * k)) & 0xff;
    body.back() = 0;
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// Peers that send a length byte and stall, announce a body and send half of it, or only ever
// connect, sit beside one that sends garbage and depth bombs; a client that behaves is answered
// throughout, the garbage sender gets BadRequest for each body and keeps its connection, and the
// daemon ends on SIGINT with the stalled ones still connected.
TEST(HostileApiPeers, StalledAndGarbagePeersLeaveOthersAnswered) {
  constexpr int ROWS = 5;
  constexpr std::size_t SIZE = 20;
  TempDir own;
  const fs::path database = own / "fixture.db";
  write_database(database, ROWS, SIZE);
  Daemon daemon({.config = api_config(database)});
  ASSERT_TRUE(daemon.wait_ready());
  ASSERT_EQ(daemon.stderr_text(), "");
  const std::string api = daemon.path(API_SOCKET).string();
  const Bytes search_all = search_request(R"({"All": []})");
  const auto all = expected_messages(ROWS, SIZE);

  std::vector<Peer> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(Peer::unix_socket(SOCK_STREAM, api));
    ASSERT_TRUE(stalled.back().connected());
  }
  const Bytes whole = frame(search_all);
  ASSERT_TRUE(stalled[0].send(std::span(whole).first(1)));
  ASSERT_TRUE(stalled[1].send(std::span(whole).first(whole.size() - 1)));
  Bytes announced = {0xff, 0xff};
  announced.resize(2 + MAX_BODY / 2, 0x41);
  ASSERT_TRUE(stalled[2].send(announced));

  auto good = ApiClient::connect(api);
  ASSERT_TRUE(good);
  EXPECT_EQ(messages_of(good->call(search_all)), all);

  auto garbage = ApiClient::connect(api);
  ASSERT_TRUE(garbage);
  const Bytes bomb = nest(EMPTY_DOCUMENT, 0x03, "a", (MAX_BODY - 200) / 8);
  const Bytes array_bomb = nest(EMPTY_DOCUMENT, 0x04, "0", (MAX_BODY - 200) / 8);
  const std::size_t deepest = (MAX_BODY - 300) / 10;
  std::vector<std::pair<std::string, Bytes>> bad = {
      {"document bomb, direct", request_with_params(READ_ENTRY, bomb, false)},
      {"document bomb, buffered", request_with_params(READ_ENTRY, bomb, true)},
      {"array bomb as condition, direct",
       request_with_params(SEARCH_ENTRIES, array_bomb, false, true)},
      {"array bomb as condition, buffered",
       request_with_params(SEARCH_ENTRIES, array_bomb, true, true)},
      {"Not bomb, direct", search_with_filter(negated_tag_filter(deepest), false)},
      {"Not bomb, buffered", search_with_filter(negated_tag_filter(deepest), true)},
      // "params" is level 1 and the filter 2, so 23 Nots put the innermost filter past the limit.
      {"one level past the limit, direct", search_with_filter(negated_tag_filter(23), false)},
      {"one level past the limit, buffered", search_with_filter(negated_tag_filter(23), true)},
  };
  const auto random_bodies = garbage_bodies();
  for (std::size_t i = 0; i < random_bodies.size(); ++i) {
    bad.emplace_back("random body " + std::to_string(i), random_bodies[i]);
  }
  for (const auto& [name, body] : bad) {
    ASSERT_LE(body.size(), MAX_BODY) << name;
    EXPECT_EQ(error_of(garbage->call(body)), BAD_REQUEST) << name;
  }
  EXPECT_EQ(messages_of(good->call(search_all)), all);
  ASSERT_TRUE(daemon.running());
  expect_clean_exit(daemon);
}

// A client pipelines searches whose replies far outgrow the socket buffers and reads none of
// them, so the daemon's writes to it stall part-way. Other clients are answered meanwhile, and
// once the client reads, every reply arrives whole and in order: a partial write goes on where it
// stopped.
TEST(HostileApiPeers, AClientThatDoesNotReadHoldsUpOnlyItself) {
  constexpr int ROWS = 50;
  constexpr std::size_t SIZE = 1000;  // about 57 kB a reply, still one frame
  constexpr int REQUESTS = 40;        // over 2 MB of replies
  TempDir own;
  const fs::path database = own / "fixture.db";
  write_database(database, ROWS, SIZE);
  Daemon daemon({.config = api_config(database)});
  ASSERT_TRUE(daemon.wait_ready());
  const std::string api = daemon.path(API_SOCKET).string();
  const Bytes search_all = search_request(R"({"All": []})");
  const auto all = expected_messages(ROWS, SIZE);

  Peer hog = Peer::unix_socket(SOCK_STREAM, api);
  ASSERT_TRUE(hog.connected());
  Bytes pipelined;
  for (int i = 0; i < REQUESTS; ++i) {
    const Bytes framed = frame(search_all);
    pipelined.insert(pipelined.end(), framed.begin(), framed.end());
  }
  ASSERT_TRUE(hog.send(pipelined));  // a few kB: they fit in the socket, read or not
  // The replies pile up on the hog's side until they fill the socket and stop: by then the
  // daemon is waiting to write the rest.
  EXPECT_TRUE(wait_until([&] {
    const int before = hog.queued();
    std::this_thread::sleep_for(100ms);
    return before >= 50'000 && hog.queued() == before;
  }));

  auto other = ApiClient::connect(api);
  ASSERT_TRUE(other);
  EXPECT_EQ(messages_of(other->call(search_all)), all);
  const auto read = other->call(read_entry_request(uuid_bytes(row_uuid(7))));
  ASSERT_TRUE(read && read->entry) << error_of(read);
  EXPECT_EQ(read->entry->message, row_message(7, SIZE));

  for (int i = 0; i < REQUESTS; ++i) {
    auto body = hog.receive_frame();
    ASSERT_TRUE(body) << "reply " << i << " did not arrive whole";
    // Out of step once, every later frame would be garbage and wait out its read: stop here.
    ASSERT_EQ(messages_of(parse_reply(*body)), all) << "reply " << i;
  }
  expect_clean_exit(daemon);
}

// Idle clients use up the daemon's descriptors, so further clients wait in the backlog; a client
// connected before is answered meanwhile, and once descriptors are free the waiting ones are
// accepted and answered.
TEST(HostileApiPeers, AcceptingResumesOnceDescriptorsAreFree) {
  constexpr int FLOOD = 40;
  TempDir own;
  const fs::path database = own / "fixture.db";
  write_database(database, 3, 20);
  Daemon daemon({.config = api_config(database), .max_fds = 20});
  ASSERT_TRUE(daemon.wait_ready());
  const std::string api = daemon.path(API_SOCKET).string();
  const Bytes search_all = search_request(R"({"All": []})");
  const auto all = expected_messages(3, 20);
  auto early = ApiClient::connect(api);
  ASSERT_TRUE(early);
  ASSERT_EQ(messages_of(early->call(search_all)), all);

  std::vector<Peer> flood;
  for (int i = 0; i < FLOOD; ++i) {
    flood.push_back(Peer::unix_socket(SOCK_STREAM, api));
    ASSERT_TRUE(flood.back().connected()) << "connection " << i;
  }
  // The last of them cannot have been accepted yet; its request waits in its socket.
  ASSERT_TRUE(flood.back().send(frame(search_all)));
  EXPECT_EQ(messages_of(early->call(search_all)), all);

  for (int i = 0; i + 1 < FLOOD; ++i) flood[static_cast<std::size_t>(i)].close();
  const auto waited = flood.back().receive_frame();
  ASSERT_TRUE(waited) << "the client in the backlog was not answered";
  EXPECT_EQ(messages_of(parse_reply(*waited)), all);
  auto late = ApiClient::connect(api);
  ASSERT_TRUE(late);
  EXPECT_EQ(messages_of(late->call(search_all)), all);
  expect_clean_exit(daemon);
}

// {"Any": [{"HasUuid": ...}, ...]} over the identifiers of rows 1 to `count`, as binaries.
Bytes any_of_uuids(int count) {
  bson_t filter = BSON_INITIALIZER;
  bson_t members;
  bson_append_array_begin(&filter, "Any", -1, &members);
  for (int row = 1; row <= count; ++row) {
    const std::string key = std::to_string(row - 1);
    const UuidBytes uuid = uuid_bytes(row_uuid(row));
    bson_t member;
    bson_append_document_begin(&members, key.c_str(), -1, &member);
    bson_append_binary(&member, "HasUuid", -1, BSON_SUBTYPE_BINARY, uuid.data(), 16);
    bson_append_document_end(&members, &member);
  }
  bson_append_array_end(&filter, &members);
  const Bytes bytes(bson_get_data(&filter), bson_get_data(&filter) + filter.len);
  bson_destroy(&filter);
  return bytes;
}

// A filter that the query API accepts must be answered for what it selects, or refused; it must
// never be answered with an empty list because the SQLite sink could not run the query it wrote.
// Two shapes that fit in one frame would do that: a chain of Not deeper than SQLite's parser
// stack takes (45 levels and more), and an Any of a thousand members or more, deeper than
// SQLite's expression-tree limit of 1000 if written as one chain.
TEST(HostileApiPeers, AnAcceptedFilterIsNeverAnsweredWithNothing) {
  constexpr int ROWS = 5;
  constexpr std::size_t SIZE = 20;
  TempDir own;
  const fs::path database = own / "fixture.db";
  write_database(database, ROWS, SIZE);
  Daemon daemon({.config = api_config(database)});
  ASSERT_TRUE(daemon.wait_ready());
  auto client = ApiClient::connect(daemon.path(API_SOCKET).string());
  ASSERT_TRUE(client);
  const auto all = expected_messages(ROWS, SIZE);
  const std::vector<std::string> none;
  const std::vector<std::string> refused = {"refused"};
  auto answer = [&](const Bytes& body) {
    const auto reply = client->call(body);
    if (reply && reply->error == std::string(BAD_REQUEST)) return refused;
    return messages_of(reply);
  };
  for (const bool params_first : {false, true}) {
    const char* path = params_first ? "buffered" : "direct";
    for (std::size_t nots = 0; nots <= 62; ++nots) {
      const auto got = answer(search_with_filter(negated_tag_filter(nots), params_first));
      // The depth limit lets 22 Nots through ("params" is level 1, the filter level 2).
      if (nots <= 22) EXPECT_NE(got, refused) << nots << " Nots, " << path;
      if (got != refused) EXPECT_EQ(got, nots % 2 == 0 ? all : none) << nots << " Nots, " << path;
    }
    // The first five identifiers are stored; the others are of entries nobody logged.
    for (const int members : {10, 999, 1000, 1500}) {
      const auto got = answer(search_with_filter(any_of_uuids(members), params_first));
      EXPECT_NE(got, refused) << "Any of " << members << ", " << path;
      if (got != refused) EXPECT_EQ(got, all) << "Any of " << members << ", " << path;
    }
  }
}

// Clients that send a search and hang up before the reply, at once or after its first bytes:
// the daemon's write fails (it must not die of SIGPIPE), the connection task ends and its
// descriptor is released, and everybody else is still answered.
TEST(HostileApiPeers, ClientsThatHangUpBeforeTheirReplyCostNothingLasting) {
  constexpr int ROWS = 50;
  constexpr std::size_t SIZE = 1000;
  constexpr int CLIENTS = 60;
  TempDir own;
  const fs::path database = own / "fixture.db";
  write_database(database, ROWS, SIZE);
  Daemon daemon({.config = api_config(database)});
  ASSERT_TRUE(daemon.wait_ready());
  const std::string api = daemon.path(API_SOCKET).string();
  const Bytes whole = frame(search_request(R"({"All": []})"));
  const auto all = expected_messages(ROWS, SIZE);
  const std::size_t descriptors = open_descriptors(daemon.pid());
  ASSERT_GT(descriptors, 0u);

  for (int i = 0; i < CLIENTS; ++i) {
    Peer client = Peer::unix_socket(SOCK_STREAM, api);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(whole));
    if (i % 2 == 1) {  // the reply has begun
      std::uint8_t first_byte;
      ASSERT_EQ(::recv(client.fd(), &first_byte, 1, 0), 1) << "client " << i;
    }
  }
  auto good = ApiClient::connect(api);
  ASSERT_TRUE(good);
  EXPECT_EQ(messages_of(good->call(search_request(R"({"All": []})"))), all);
  good.reset();
  EXPECT_TRUE(wait_until([&] { return open_descriptors(daemon.pid()) == descriptors; }))
      << open_descriptors(daemon.pid()) << " descriptors open, " << descriptors << " before";
  ASSERT_TRUE(daemon.running());
  expect_clean_exit(daemon);
}

}  // namespace
