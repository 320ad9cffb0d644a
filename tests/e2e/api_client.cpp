/*
 * Builds BSON request bodies, wraps them in length-prefixed frames, exchanges them over a Unix
 * stream socket and takes the replies apart. A call sends one framed body, reads one frame back
 * and parses it strictly, so a misordered or extra element makes it no reply. Bad arguments from a
 * test throw, while trouble on the wire comes back as false or an empty optional. The client owns
 * its descriptor and hands it over on a move. For requests under another user id, a forked child
 * does the talking and relays the raw answer through a pipe.
 */
#include "api_client.h"

#include <bson/bson.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace e2e {

namespace {

// Keeps the address together with its length, because for an abstract socket the length decides
// where the name ends.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

SocketAddress socket_address(const std::string& path) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  if (path.size() > sizeof result.address.sun_path) {
    throw std::invalid_argument("socket path too long");
  }
  std::memcpy(result.address.sun_path, path.data(), path.size());
  const bool abstract = !path.empty() && path.front() == '\0';
  // A path on disk counts its closing zero byte. An abstract name does not, since every byte
  // within the length belongs to it and one more zero would name another socket. With sun_path at
  // offset 2, "/a/s" gives 2 + 4 + 1 = 7, an abstract name of four bytes 6.
  result.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  return result;
}

// Copies the bytes out, so the result outlives the document, which callers may destroy at once.
Bytes document_bytes(const bson_t* document) {
  const std::uint8_t* data = bson_get_data(document);
  return Bytes(data, data + document->len);
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Microseconds must stay below one million, hence the split: 1500 ms become 1 s and 500000 µs. A
  // timeout of zero would make the kernel wait without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::optional<std::string> utf8_of(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_UTF8(it)) return std::nullopt;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(it, &length);
  // The explicit length keeps zero bytes inside the string, where a plain C string would end.
  return std::string(text, length);
}

// An array of strings with the keys "0", "1", ... in order.
std::optional<std::vector<std::string>> strings_of(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_ARRAY(it)) return std::nullopt;
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return std::nullopt;
  std::vector<std::string> result;
  while (bson_iter_next(&child)) {
    auto text = utf8_of(&child);
    // The key must equal the number of strings read so far: after "0", a key "2" fails because "1"
    // is due.
    if (!text || std::string(bson_iter_key(&child)) != std::to_string(result.size())) {
      return std::nullopt;
    }
    result.push_back(std::move(*text));
  }
  return result;
}

// Exactly the seven elements, in order, of exactly these types.
std::optional<Entry> entry_of(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return std::nullopt;
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return std::nullopt;
  Entry entry;
  // Moves the shared iterator forward even when the key differs, so the checks below must stay in
  // the order of the elements.
  auto next_key = [&](const char* key) {
    return bson_iter_next(&child) && std::strcmp(bson_iter_key(&child), key) == 0;
  };
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> list;
  // The || stops at the first failure, so the value is read only when the iterator stands on the
  // expected key.
  if (!next_key("uuid") || !(text = utf8_of(&child))) return std::nullopt;
  entry.uuid = *text;
  // Number types are not converted: an int32 timestamp is refused even though its value would fit.
  if (!next_key("timestamp") || !BSON_ITER_HOLDS_INT64(&child)) return std::nullopt;
  entry.timestamp = bson_iter_int64(&child);
  if (!next_key("source") || !(text = utf8_of(&child))) return std::nullopt;
  entry.source = *text;
  if (!next_key("tags") || !(list = strings_of(&child))) return std::nullopt;
  entry.tags = *list;
  if (!next_key("level") || !BSON_ITER_HOLDS_INT32(&child)) return std::nullopt;
  entry.level = bson_iter_int32(&child);
  if (!next_key("message") || !(text = utf8_of(&child))) return std::nullopt;
  entry.message = *text;
  if (!next_key("payloads") || !(list = strings_of(&child))) return std::nullopt;
  entry.payloads = *list;
  if (bson_iter_next(&child)) return std::nullopt;
  return entry;
}

// One bad entry or key out of step discards the whole list, so a caller does not mistake part of a
// reply for all of it.
std::optional<std::vector<Entry>> entries_of(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_ARRAY(it)) return std::nullopt;
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return std::nullopt;
  std::vector<Entry> entries;
  while (bson_iter_next(&child)) {
    auto entry = entry_of(&child);
    if (!entry || std::string(bson_iter_key(&child)) != std::to_string(entries.size())) {
      return std::nullopt;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into an error return where SIGPIPE would end the process. The forked child calls
// this too, so it must not allocate.
bool write_all_fd(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Runs in the forked child: only system calls on memory prepared before the fork.
[[noreturn]] void relay_as_user(uid_t uid, const SocketAddress& address, const Bytes& frames,
                                int pipe_out) {
  // The user id has to change last: once root is given up, setgroups and setgid would be refused.
  // Each failing step has an exit code of its own.
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ::_exit(3);
  // A silent daemon makes recv fail after 10 seconds and the child exit with 6, before the
  // parent's wait of 15 seconds runs out.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    ::_exit(4);
  }
  if (!write_all_fd(fd, frames.data(), frames.size())) ::_exit(5);
  ::shutdown(fd, SHUT_WR);
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream is the only way to success. _exit skips the exit handlers and stdio
    // buffers that the child has inherited from the test process.
    if (n == 0) ::_exit(0);
    if (n < 0) ::_exit(6);
    for (ssize_t done = 0; done < n;) {
      // The pipe may accept fewer bytes than offered, so `done` advances until all n are passed
      // on.
      const ssize_t w = ::write(pipe_out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ::_exit(7);
      done += w;
    }
  }
}

}  // namespace

// --- Request bodies ------------------------------------------------------------------------

Bytes bson_from_json(std::string_view json) {
  bson_error_t error;
  bson_t* document = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                        static_cast<ssize_t>(json.size()), &error);
  if (document == nullptr) {
    throw std::invalid_argument(std::string("bad extended JSON: ") + error.message);
  }
  Bytes bytes = document_bytes(document);
  bson_destroy(document);
  return bytes;
}

std::string bson_to_json(std::span<const std::uint8_t> body) {
  bson_t document;
  // The document only borrows the body's bytes, so it needs no destroy call and must not outlive
  // them.
  if (!bson_init_static(&document, body.data(), body.size())) return "<not BSON>";
  // libbson allocates this text, so it goes back through bson_free once copied.
  char* json = bson_as_canonical_extended_json(&document, nullptr);
  if (json == nullptr) return "<not BSON>";
  std::string text(json);
  bson_free(json);
  return text;
}

// Both arguments are pasted in without escaping: the method must not hold quotes or backslashes,
// and params_json must be a complete JSON value.
Bytes request(std::string_view method, std::string_view params_json, bool params_first) {
  const std::string method_json = "\"method\": \"" + std::string(method) + "\"";
  const std::string params = "\"params\": " + std::string(params_json);
  return bson_from_json(params_first ? "{" + params + ", " + method_json + "}"
                                     : "{" + method_json + ", " + params + "}");
}

Bytes read_entry_request(const UuidBytes& uuid, bool params_first) {
  bson_t document;
  bson_init(&document);
  auto append_method = [&] {
    // A string_view promises no closing zero, so a temporary string supplies one; it lives until
    // the append has copied the text.
    BSON_APPEND_UTF8(&document, "method", std::string(READ_ENTRY).c_str());
  };
  auto append_params = [&] {
    BSON_APPEND_BINARY(&document, "params", BSON_SUBTYPE_BINARY, uuid.data(), 16);
  };
  if (params_first) {
    append_params();
    append_method();
  } else {
    append_method();
    append_params();
  }
  Bytes bytes = document_bytes(&document);
  bson_destroy(&document);
  return bytes;
}

Bytes search_request(std::string_view filter_json, bool rev, std::int64_t from,
                     std::int64_t limit) {
  const std::string params =
      "{\"filter\": " + std::string(filter_json) + ", \"rev\": " + (rev ? "true" : "false") +
      ", \"from\": {\"$numberLong\": \"" + std::to_string(from) +
      "\"}, \"limit\": {\"$numberLong\": \"" + std::to_string(limit) + "\"}}";
  return request(SEARCH_ENTRIES, params);
}

UuidBytes uuid_bytes(std::string_view text) {
  UuidBytes bytes{};
  if (text.size() != 36) throw std::invalid_argument("not a hyphenated UUID");
  std::size_t out = 0;
  // `i` walks the text, by two over digits and by one over a hyphen, while `out` counts bytes. The
  // digit groups are 8, 4, 4, 4 and 12 long, all even, so text[i + 1] stays inside its group and
  // the text.
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') throw std::invalid_argument("not a hyphenated UUID");
      ++i;
      continue;
    }
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("not a hyphenated UUID");
    bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return bytes;
}

// --- Frames --------------------------------------------------------------------------------

Bytes frame(std::span<const std::uint8_t> body) {
  // A body of 300 bytes starts with 0x2C 0x01. Two bytes can state at most 65535, so a body must
  // not be longer.
  Bytes bytes{static_cast<std::uint8_t>(body.size() & 0xff),
              static_cast<std::uint8_t>((body.size() >> 8) & 0xff)};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::optional<std::vector<Bytes>> split_frames(std::span<const std::uint8_t> bytes) {
  std::vector<Bytes> frames;
  // Each pass cuts one frame off the front of the view. Empty input gives an empty list rather
  // than nothing, and a length of zero is a whole frame with an empty body.
  while (!bytes.empty()) {
    if (bytes.size() < 2) return std::nullopt;
    const std::size_t length = bytes[0] | static_cast<std::size_t>(bytes[1]) << 8;
    if (bytes.size() < 2 + length) return std::nullopt;
    frames.emplace_back(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    bytes = bytes.subspan(2 + length);
  }
  return frames;
}

// --- Replies -------------------------------------------------------------------------------

std::optional<Reply> parse_reply(std::span<const std::uint8_t> body) {
  bson_t document;
  bson_iter_t it;
  if (!bson_init_static(&document, body.data(), body.size()) || !bson_iter_init(&it, &document) ||
      !bson_iter_next(&it)) {
    return std::nullopt;
  }
  Reply reply;
  reply.json = bson_to_json(body);
  const std::string key = bson_iter_key(&it);
  if (key == "error") {
    reply.error = utf8_of(&it);
    if (!reply.error) return std::nullopt;
  } else if (key == "value" && BSON_ITER_HOLDS_NULL(&it)) {
    reply.null_value = true;
  } else if (key == "value" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    reply.entry = entry_of(&it);
    if (!reply.entry) return std::nullopt;
  } else if (key == "value" && BSON_ITER_HOLDS_ARRAY(&it)) {
    reply.entries = entries_of(&it);
    if (!reply.entries) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // bson_iter_next returns false both at a proper end and on corrupt data; err_off tells the two
  // apart.
  if (bson_iter_next(&it) || it.err_off != 0) return std::nullopt;
  return reply;
}

// --- Connections ---------------------------------------------------------------------------

std::optional<ApiClient> ApiClient::connect(const std::string& path,
                                            std::chrono::milliseconds timeout) {
  const SocketAddress address = socket_address(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Wrapping the descriptor before connecting lets the destructor close it on the failure path as
  // well.
  ApiClient client(fd);
  set_timeout(fd, SO_RCVTIMEO, timeout);
  // On Linux the send timeout also bounds a blocking connect, so it is set beforehand.
  set_timeout(fd, SO_SNDTIMEO, timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    return std::nullopt;
  }
  return client;
}

// The -1 left behind keeps the moved-from client from closing a descriptor that now belongs here.
ApiClient::ApiClient(ApiClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ApiClient& ApiClient::operator=(ApiClient&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ApiClient::~ApiClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool ApiClient::send(std::span<const std::uint8_t> bytes) {
  return write_all_fd(fd_, bytes.data(), bytes.size());
}

// Loops because a stream may deliver a frame in pieces. After a failure the bytes already read are
// gone and the stream no longer stands at a frame boundary. A count of zero succeeds without
// reading, which lets empty frames through.
bool ApiClient::read_exactly(std::uint8_t* into, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::recv(fd_, into, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Bytes> ApiClient::receive() {
  std::uint8_t length[2];
  if (!read_exactly(length, 2)) return std::nullopt;
  Bytes body(length[0] | static_cast<std::size_t>(length[1]) << 8);
  if (!read_exactly(body.data(), body.size())) return std::nullopt;
  return body;
}

// The next frame on the stream is taken as the answer, so replies to earlier sends must have been
// received first.
std::optional<Reply> ApiClient::call(std::span<const std::uint8_t> body) {
  if (!send_frame(body)) return std::nullopt;
  auto reply = receive();
  if (!reply) return std::nullopt;
  return parse_reply(*reply);
}

// Only an orderly end counts; a timeout or a reset gives false. A byte that does arrive is
// consumed, so receive would be out of step afterwards.
bool ApiClient::closed_by_peer() {
  std::uint8_t byte;
  for (;;) {
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

void ApiClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::vector<Bytes>> call_as_user(uid_t uid, const std::string& path,
                                               const std::vector<Bytes>& bodies) {
  const SocketAddress address = socket_address(path);
  Bytes frames;
  for (const auto& body : bodies) {
    const Bytes framed = frame(body);
    frames.insert(frames.end(), framed.begin(), framed.end());
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Does not return, so the child stays out of the parent's code below.
    relay_as_user(uid, address, frames, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  // The parent's write end had to be closed first: while it was open, read would not report the
  // end of the pipe after the child's exit.
  Bytes received;
  for (;;) {
    pollfd ready{pipe_fds[0], POLLIN, 0};
    // The 15 seconds bound each wait for data, not the whole exchange.
    if (::poll(&ready, 1, 15000) <= 0) break;
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.insert(received.end(), buffer, buffer + n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::kill(child, SIGKILL);  // a no-op once it has ended by itself; bounds a stuck child
  ::waitpid(child, &status, 0);
  // A child that had to be killed did not exit by itself, so its output is dropped even if some
  // bytes arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return split_frames(received);
}

}  // namespace e2e
