// The floor receivers: the least a receiver can do for each sink the daemon has. They show what
// the machine allows, so the daemon's figures can be read against them.
//
// Text floor: receive, take the text after the header, write the text and then a line feed with
// a write(2) call each on an O_APPEND descriptor; one thread, no buffering. The batch floor takes
// datagrams with recvmmsg, 64 a call, each into a buffer of its own, and writes them the same way.
// Append floor: the daemon's side of the supervisor's road. It connects and announces itself as
// the daemon does, then reads each frame (its length, then its body), takes the id and the line
// out of it, writes the line and a line feed the same way, and the reply with one write(2).
// SQLite floor: receive datagrams and insert a row per message with a statement prepared, bound,
// stepped and finalized each time, in autocommit, with SQLite's default journal and synchronous
// settings and the daemon's table.
#include "floor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "append.h"
#include "message.h"
#include "velta-sdk/cbor.h"
#include "velta-sdk/frame.h"
#include "velta-sdk/methods.h"
#include "velta-sdk/rpc.h"

namespace load {

namespace {

constexpr std::size_t RECEIVE_SIZE = 8192;
constexpr std::size_t READ_SIZE = 65536;
constexpr unsigned BATCH = 64;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(2);
}

// The driver takes a caught SIGINT as the sign that the receiver is ready; it also ends it.
void on_sigint(int) { ::_exit(0); }

void catch_sigint() {
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

void write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_line(int fd, std::string_view message) {
  const std::string_view text = text_of(message);
  write_fully(fd, text.data(), text.size());
  write_fully(fd, "\n", 1);
}

int bind_socket(const Endpoint& endpoint, int type) {
  int fd = -1;
  if (endpoint.port == 0) {
    fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", endpoint.path.c_str());
    ::unlink(endpoint.path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  } else {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  }
  if (type == SOCK_STREAM && ::listen(fd, 1024) != 0) fail("listen");
  return fd;
}

void receive_datagrams(int socket, int out) {
  char buffer[RECEIVE_SIZE];
  for (;;) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n > 0) write_line(out, {buffer, static_cast<std::size_t>(n)});
  }
}

void receive_datagram_batches(int socket, int out) {
  std::vector<char> buffers(BATCH * RECEIVE_SIZE);
  iovec pieces[BATCH];
  mmsghdr messages[BATCH];
  for (unsigned i = 0; i < BATCH; ++i) {
    pieces[i] = {buffers.data() + i * RECEIVE_SIZE, RECEIVE_SIZE};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = ::recvmmsg(socket, messages, BATCH, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < n; ++i) {
      write_line(out, {buffers.data() + i * RECEIVE_SIZE, messages[i].msg_len});
    }
  }
}

// One thread for the listener and every connection: each readable connection is read once per
// round, its complete lines written out, the rest kept for the next read.
void receive_streams(int listener, int out) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  std::unordered_map<int, std::string> pending;
  std::vector<char> buffer(READ_SIZE);
  epoll_event ready[64];
  for (;;) {
    const int count = ::epoll_wait(poller, ready, 64, -1);
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        event.data.fd = connection;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, connection, &event);
        pending[connection];
        continue;
      }
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        pending.erase(fd);
        continue;
      }
      std::string& rest = pending[fd];
      rest.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = rest.find('\n', start)) != std::string::npos; start = end + 1) {
        write_line(out, std::string_view(rest).substr(start, end - start));
      }
      rest.erase(0, start);
    }
  }
}

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS \"log\"(\"uuid\" TEXT PRIMARY KEY, \"timestamp\" INTEGER NOT NULL, "
    "\"source\" TEXT NOT NULL, \"tags\" TEXT NOT NULL, \"level\" INTEGER NOT NULL, "
    "\"message\" TEXT NOT NULL, \"payloads\" TEXT NOT NULL)";
constexpr const char* INSERT =
    "INSERT INTO \"log\"(\"uuid\", \"timestamp\", \"source\", \"tags\", \"level\", \"message\", "
    "\"payloads\") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";

void insert_row(sqlite3* db, std::uint64_t row, std::string_view message) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "00000000-0000-7000-8000-%012llx",
                static_cast<unsigned long long>(row));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string_view text = text_of(message);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, INSERT, -1, &statement, nullptr) != SQLITE_OK) return;
  sqlite3_bind_text(statement, 1, uuid, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(statement, 2, now);
  sqlite3_bind_text(statement, 3, "Syslog/host/bench", -1, SQLITE_STATIC);
  sqlite3_bind_text(statement, 4, "facility:user", -1, SQLITE_STATIC);
  sqlite3_bind_int64(statement, 5, 0);
  sqlite3_bind_text(statement, 6, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 7, "", 0, SQLITE_STATIC);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("connect " + path);
  }
  return fd;
}

void send_call(int fd, std::string_view method, velta::cbor::Value params) {
  std::string frame;
  append_frame(frame, velta::encode_request(velta::RpcRequest{
                          std::string(method), velta::cbor::Encoded::of(params)}));
  write_fully(fd, frame.data(), frame.size());
}

// A call on a connection of its own, answered once.
void call_once(const std::string& path, std::string_view method, velta::cbor::Value params) {
  const int fd = connect_unix(path);
  send_call(fd, method, std::move(params));
  std::string answer;
  if (!read_frame(fd, answer)) fail("no answer to " + std::string(method));
  ::close(fd);
}

}  // namespace

int run_append_floor(const std::string& socket_path, const std::string& out_path) {
  const int out = ::open(out_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0) fail("open " + out_path);
  call_once(socket_path, velta::INFO_BUILD_MANIFEST, velta::cbor::Value());
  const int extension = connect_unix(socket_path);
  send_call(extension, velta::SESSION_INTO_EXTENSION, velta::cbor::Value("logger"));
  call_once(socket_path, velta::SYSTEM_TRIGGER_EVENT,
            velta::cbor::Value(velta::cbor::Map{
                {velta::cbor::Value("id"), velta::cbor::Value("notify_active")},
                {velta::cbor::Value("payload"), velta::cbor::Value(std::string(OWN_SERVICE))}}));
  catch_sigint();
  std::string body, line, reply, reply_body;
  std::uint64_t id = 0;
  while (read_frame(extension, body)) {
    if (!read_append_request(body, id, line)) continue;
    write_fully(out, line.data(), line.size());
    write_fully(out, "\n", 1);
    reply_body.clear();
    ok_reply_body(reply_body, id);
    reply.clear();
    append_frame(reply, reply_body);
    write_fully(extension, reply.data(), reply.size());
  }
  // The supervisor went away: wait for the driver's SIGINT like the other floors.
  for (;;) ::pause();
}

int run_text_floor(Transport transport, const Endpoint& endpoint, const std::string& out_path,
                   bool batches) {
  const bool datagrams = transport == Transport::UnixDatagram || transport == Transport::Udp;
  const int socket = bind_socket(endpoint, datagrams ? SOCK_DGRAM : SOCK_STREAM);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0) fail("open " + out_path);
  catch_sigint();
  if (datagrams && batches) {
    receive_datagram_batches(socket, out);
  } else if (datagrams) {
    receive_datagrams(socket, out);
  } else {
    receive_streams(socket, out);
  }
  return 0;
}

int run_sqlite_floor(const Endpoint& endpoint, const std::string& db_path) {
  const int socket = bind_socket(endpoint, SOCK_DGRAM);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    fail("sqlite open " + db_path);
  }
  // The same wait as the daemon's, for the driver's count of rows taking a read lock meanwhile.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, SCHEMA, nullptr, nullptr, nullptr);
  catch_sigint();
  char buffer[RECEIVE_SIZE];
  for (std::uint64_t row = 0;; ++row) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n > 0) insert_row(db, row, {buffer, static_cast<std::size_t>(n)});
  }
}

}  // namespace load
