/*
 * Plays the supervisor on a unix socket and holds the frame code that both ends of the connection
 * use. Requests and expected replies are encoded by hand, the handshake goes through the velta-sdk
 * codec, and append_encoding_matches compares the two ways. In StandInSupervisor an acceptor
 * thread runs from construction and keeps one connection as extension_; start() then adds a writer
 * and a reader on it. The threads report through atomics, while the reader alone fills count_,
 * which finish() hands out after joining. Call start() after wait_registered() has returned true,
 * because both threads use extension_ without testing it.
 */
#include "append.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "message.h"
#include "velta-sdk/cbor.h"
#include "velta-sdk/frame.h"
#include "velta-sdk/manifest.h"
#include "velta-sdk/methods.h"
#include "velta-sdk/rpc.h"

namespace load {

namespace {

namespace cbor = velta::cbor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The values are CBOR's major types, held in the top three bits of an item's first byte, so
// put_head shifts them up by 5 and Cursor::head shifts them back.
enum Major : unsigned char { UNSIGNED = 0, NEGATIVE = 1, BYTES = 2, TEXT = 3, ARRAY = 4, MAP = 5,
                             TAG = 6, SIMPLE = 7 };
constexpr unsigned char CBOR_NULL = 0xf6;

// A head in its shortest form.
void put_head(std::string& out, Major major, std::uint64_t n) {
  const auto first = static_cast<unsigned char>(major << 5);
  // Below 24 the number sits in the first byte itself: a text of 5 bytes gets the head 0x65.
  if (n < 24) {
    out.push_back(static_cast<char>(first | n));
    return;
  }
  // The narrowest width that holds n, high byte first: an unsigned 300 becomes 0x19 0x01 0x2c.
  // read_replies compares whole bodies byte by byte, so a wider form here would make its quick
  // check fail.
  int bytes = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffff ? 4 : 8;
  out.push_back(static_cast<char>(first | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
}

void put_text(std::string& out, std::string_view text) {
  put_head(out, TEXT, text.size());
  out.append(text);
}

// Reads definite-length items; that is all the benchmark's own peers write.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Splits a head into its type and number. The number is the value itself for UNSIGNED, a byte
  // count for BYTES and TEXT, an item count for ARRAY and a pair count for MAP.
  bool head(Major& major, std::uint64_t& n) {
    if (at_ == end_) return false;
    const auto first = static_cast<unsigned char>(*at_++);
    major = static_cast<Major>(first >> 5);
    const unsigned info = first & 31;
    if (info < 24) {
      n = info;
      return true;
    }
    // 28 to 30 are reserved and 31 means indefinite length, so there is no width to read.
    if (info > 27) return false;
    const std::size_t bytes = std::size_t{1} << (info - 24);
    if (static_cast<std::size_t>(end_ - at_) < bytes) return false;
    n = 0;
    for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | static_cast<unsigned char>(*at_++);
    return true;
  }

  // The head is consumed even when the type is another one, so after a false the same item cannot
  // be tried as something else.
  bool expect(Major wanted, std::uint64_t& n) {
    Major major{};
    return head(major, n) && major == wanted;
  }

  // The view points into the buffer the cursor was built on and lasts no longer than that buffer's
  // contents.
  bool text(std::string_view& out) {
    std::uint64_t n = 0;
    // The length is compared with what is left before at_ moves, so a length running past the
    // buffer fails instead of carrying at_ beyond end_.
    if (!expect(TEXT, n) || static_cast<std::uint64_t>(end_ - at_) < n) return false;
    out = {at_, static_cast<std::size_t>(n)};
    at_ += n;
    return true;
  }

  // Steps over one whole item, calling itself for nested ones. The readers below use it for keys
  // they have no use for, such as "class" and "method".
  bool skip() {
    Major major{};
    std::uint64_t n = 0;
    if (!head(major, n)) return false;
    switch (major) {
      case BYTES:
      case TEXT:
        if (static_cast<std::uint64_t>(end_ - at_) < n) return false;
        at_ += n;
        return true;
      case ARRAY:
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!skip()) return false;
        }
        return true;
      case MAP:
        // A map's head counts pairs: two entries are followed by four items.
        for (std::uint64_t i = 0; i < 2 * n; ++i) {
          if (!skip()) return false;
        }
        return true;
      case TAG: return skip();
      default: return true;
    }
  }

 private:
  const char* at_;
  const char* end_;
};

// The params [service, module, [byte, ...]]: the bytes go to `line`.
bool read_append_params(Cursor& in, std::string& line) {
  std::uint64_t n = 0;
  std::string_view text;
  // The tests run in wire order and reuse n, first for the 3 params and then for the number of
  // bytes. Service and module are read just to get past them.
  if (!in.expect(ARRAY, n) || n != 3 || !in.text(text) || !in.text(text) || !in.expect(ARRAY, n)) {
    return false;
  }
  line.clear();
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t byte = 0;
    if (!in.expect(UNSIGNED, byte) || byte > 0xff) return false;
    line.push_back(static_cast<char>(byte));
  }
  return true;
}

// Accepts the keys in any order and fails if "params" is absent. The method name is passed over,
// not checked.
bool read_call_data(Cursor& in, std::string& line) {
  std::uint64_t entries = 0;
  if (!in.expect(MAP, entries)) return false;
  bool found = false;
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::string_view key;
    if (!in.text(key)) return false;
    if (key == "params") {
      if (!read_append_params(in, line)) return false;
      found = true;
    } else if (!in.skip()) {
      return false;
    }
  }
  return found;
}

// A plain integer fits the atomic last_reply_ns_; last_reply() turns it back into a time point.
std::int64_t ns_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Returns -1 after printing the reason. A socket file left at the path would make bind fail, hence
// the unlink before it.
int listen_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "stand-in supervisor: %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream may hand over fewer bytes than asked for, so this loops. End of stream, an error and an
// expired receive timeout all give false.
bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a vanished peer shows as a failed send, not as a SIGPIPE that would end
    // the benchmark.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string response_frame(const cbor::Value& payload) {
  std::string out;
  append_frame(out, velta::encode_response(velta::RpcResponse::ok(payload)));
  return out;
}

velta::BuildManifest bench_manifest() {
  velta::BuildManifest manifest;
  manifest.os_name = "varuzova-load";
  manifest.config_dir = "/etc/velta";
  manifest.service_dir = "/etc/velta/services";
  manifest.milestone_dir = "/etc/velta/milestones";
  manifest.runtime_dir = "/run/velta";
  return manifest;
}

// The reply {"id": id, "data": {"status": "ok", "payload": null}} in any encoding.
bool is_ok_reply(std::string_view body, std::uint64_t& id) {
  auto value = cbor::decode(body);
  const cbor::Map* map = value ? value->untagged().get<cbor::Map>() : nullptr;
  if (!map) return false;
  const cbor::Integer* read_id = nullptr;
  const cbor::Value* data = nullptr;
  for (const auto& [key, item] : *map) {
    if (key == cbor::Value("id")) read_id = item.untagged().get<cbor::Integer>();
    if (key == cbor::Value("data")) data = &item;
  }
  if (!read_id || read_id->negative || !data) return false;
  // Set before the answer is judged, so read_replies can still tell which request a bad answer
  // belongs to.
  id = read_id->raw;
  auto response = velta::decode_response(cbor::encode(*data));
  return response && response->is_ok() && response->payload().untagged().is<cbor::Null>();
}

}  // namespace

std::string service_name(unsigned service) {
  char name[16];
  std::snprintf(name, sizeof name, "svc%02u", service);
  return name;
}

// What requests and replies on the extension connection share: {"id": id, ["class": 1,]
// "data": {...}}, open at the data map's two entries.
void put_envelope(std::string& out, std::uint64_t id, bool request) {
  put_head(out, MAP, request ? 3 : 2);
  put_text(out, "id");
  put_head(out, UNSIGNED, id);
  if (request) {
    put_text(out, "class");
    put_head(out, UNSIGNED, 1);
  }
  put_text(out, "data");
  // The caller must now write exactly two keys with their values, or the map's count is wrong and
  // the body cannot be read.
  put_head(out, MAP, 2);
}

void append_request_body(std::string& out, std::uint64_t id, std::string_view service,
                         std::string_view line) {
  put_envelope(out, id, true);
  put_text(out, "method");
  put_text(out, "append");
  put_text(out, "params");
  put_head(out, ARRAY, 3);
  put_text(out, service);
  put_text(out, APPEND_MODULE);
  put_head(out, ARRAY, line.size());
  // Each byte of the line is a CBOR integer of its own: 'A' (65) takes two bytes, 0x18 0x41, while
  // values below 24 take one.
  for (const char c : line) put_head(out, UNSIGNED, static_cast<unsigned char>(c));
}

void ok_reply_body(std::string& out, std::uint64_t id) {
  put_envelope(out, id, false);
  put_text(out, "status");
  put_text(out, "ok");
  put_text(out, "payload");
  out.push_back(static_cast<char>(CBOR_NULL));
}

// Builds one request and one reply both ways from the same values. The id 70001 does not fit in 16
// bits, so the four-byte head is tried along with the shorter ones. run() refuses to start when
// this is false.
bool append_encoding_matches() {
  char line[APPEND_TEXT_SIZE];
  format_text(line, sizeof line, 7, 123456);
  const std::string_view text(line, sizeof line);
  cbor::Array bytes;
  for (const char c : text) bytes.push_back(cbor::Value::unsigned_integer(static_cast<unsigned char>(c)));
  const cbor::Value call = *cbor::decode(velta::encode_request(velta::RpcRequest{
      "append", cbor::Encoded::of(cbor::Value(cbor::Array{cbor::Value(service_name(7)),
                                                          cbor::Value(std::string(APPEND_MODULE)),
                                                          cbor::Value(std::move(bytes))}))}));
  const cbor::Value request(cbor::Map{{cbor::Value("id"), cbor::Value::unsigned_integer(70001)},
                                      {cbor::Value("class"), cbor::Value::unsigned_integer(1)},
                                      {cbor::Value("data"), call}});
  const cbor::Value reply(cbor::Map{
      {cbor::Value("id"), cbor::Value::unsigned_integer(70001)},
      {cbor::Value("data"), *cbor::decode(velta::encode_response(velta::RpcResponse::ok(cbor::Value())))}});
  std::string by_hand, reply_by_hand;
  append_request_body(by_hand, 70001, service_name(7), text);
  ok_reply_body(reply_by_hand, 70001);
  return by_hand == cbor::encode(request) && reply_by_hand == cbor::encode(reply);
}

void append_frame(std::string& out, std::string_view body) {
  const velta::FrameLength length = velta::encode_frame_length(body.size());
  out.append(reinterpret_cast<const char*>(length.data()), length.size());
  out.append(body);
}

bool read_frame(int fd, std::string& body) {
  velta::FrameLength length{};
  if (!read_exact(fd, reinterpret_cast<char*>(length.data()), length.size())) return false;
  const std::uint64_t n = velta::decode_frame_length(length);
  // Tested before the resize, so a garbled length does not turn into a huge allocation.
  if (n > (64u << 20)) return false;
  body.resize(n);
  return read_exact(fd, body.data(), body.size());
}

// Needs both "id" and "data", in either order. After a false, `line` and `id` may already have
// been changed.
bool read_append_request(std::string_view body, std::uint64_t& id, std::string& line) {
  Cursor in(body);
  std::uint64_t entries = 0;
  if (!in.expect(MAP, entries)) return false;
  bool have_id = false, have_line = false;
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::string_view key;
    if (!in.text(key)) return false;
    if (key == "id") {
      if (!in.expect(UNSIGNED, id)) return false;
      have_id = true;
    } else if (key == "data") {
      if (!read_call_data(in, line)) return false;
      have_line = true;
    } else if (!in.skip()) {
      return false;
    }
  }
  return have_id && have_line;
}

// ---- the stand-in supervisor

StandInSupervisor::StandInSupervisor(std::string path) : path_(std::move(path)) {
  listener_ = listen_at(path_);
  if (listener_ >= 0) acceptor_ = std::thread([this] { serve_calls(); });
}

StandInSupervisor::~StandInSupervisor() {
  // The order matters: the flag lets the acceptor leave its loop, cut() wakes a writer or reader
  // blocked on the connection, and the descriptors are closed once no thread uses them.
  stopping_ = true;
  cut();
  finish();
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  if (extension_ >= 0) ::close(extension_);
}

bool StandInSupervisor::wait_registered(Clock::time_point deadline) const {
  while (!registered_) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Connections come one after another: the daemon opens the next only when it is done with the
// last. A call is answered and its connection closed; the extension connection is kept.
void StandInSupervisor::serve_calls() {
  const std::string manifest = response_frame(velta::to_cbor(bench_manifest()));
  const std::string ok = response_frame(cbor::Value());
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    // The 50 ms limit makes the loop look at stopping_ again even when nobody connects.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A peer that stops half-way through its request does not hold the acceptor.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string body;
    auto request = read_frame(fd, body) ? velta::read_request(body)
                                        : tl::unexpected(std::string());
    if (!request) {
      ::close(fd);
      continue;
    }
    // The first such request turns its connection into the extension connection and gets no
    // answer. The receive limit set above is lifted, since the reader may wait longer than that
    // between replies.
    if (request->method == velta::SESSION_INTO_EXTENSION && extension_ < 0) {
      const timeval forever{0, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
      extension_ = fd;
      continue;
    }
    send_all(fd, request->method == velta::INFO_BUILD_MANIFEST ? manifest : ok);
    ::close(fd);
    // Set after the answer went out and only with the extension connection in hand, so
    // wait_registered() returning true means start() has something to write to.
    if (request->method == velta::SYSTEM_TRIGGER_EVENT && extension_ >= 0) registered_ = true;
  }
}

// Writing and reading need separate threads: if one did both, requests and replies could fill the
// socket buffers in both directions and leave each side waiting for the other.
void StandInSupervisor::start(std::uint64_t count) {
  writer_ = std::thread([this, count] { write_requests(count); });
  reader_ = std::thread([this, count] { read_replies(count); });
}

// Frames go out in batches of this many bytes or more, one send each.
constexpr std::size_t WRITE_BATCH = 256 * 1024;

void StandInSupervisor::write_requests(std::uint64_t count) {
  std::vector<std::string> services;
  for (unsigned s = 0; s < APPEND_SERVICES; ++s) services.push_back(service_name(s));
  std::string batch, body;
  batch.reserve(WRITE_BATCH + 1024);
  char line[APPEND_TEXT_SIZE];
  for (std::uint64_t k = 0; k < count;) {
    batch.clear();
    // Stops at the first frame that reaches the limit, which is why the reserve has some room
    // above it. For k = 123 the frame carries service 23, line number 2 and id 124.
    for (; k < count && batch.size() < WRITE_BATCH; ++k) {
      const auto service = static_cast<unsigned>(k % APPEND_SERVICES);
      format_text(line, sizeof line, service, k / APPEND_SERVICES);
      body.clear();
      append_request_body(body, k + 1, services[service], {line, sizeof line});
      append_frame(batch, body);
    }
    if (!send_all(extension_, batch)) return;
  }
  // Not reached after a failed send, so all_sent() means that the socket took every request.
  sent_all_ = true;
}

void StandInSupervisor::read_replies(std::uint64_t count) {
  std::vector<bool> answered(count);
  std::string buffer, expected;
  std::vector<char> chunk(1 << 20);
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(extension_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Frames already handled are dropped once per read rather than one by one, which keeps the
    // moving of bytes down.
    buffer.erase(0, at);
    at = 0;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    std::uint64_t complete = 0;
    while (buffer.size() - at >= velta::FRAME_LENGTH_SIZE) {
      velta::FrameLength length{};
      std::memcpy(length.data(), buffer.data() + at, length.size());
      const std::uint64_t size = velta::decode_frame_length(length);
      // The frame is not complete yet: `at` stays on its length and the next read adds the rest.
      if (buffer.size() - at - velta::FRAME_LENGTH_SIZE < size) break;
      const std::string_view body(buffer.data() + at + velta::FRAME_LENGTH_SIZE, size);
      at += velta::FRAME_LENGTH_SIZE + size;
      ++complete;
      // The daemon's encoding is the shortest one, read here by a byte comparison; any other
      // form of the same reply is decoded in full.
      std::uint64_t id = 0;
      bool ok = false;
      Cursor head(body);
      std::uint64_t entries = 0;
      std::string_view key;
      if (head.expect(MAP, entries) && head.text(key) && head.expect(UNSIGNED, id)) {
        expected.clear();
        ok_reply_body(expected, id);
        ok = body == expected;
      }
      if (!ok) {
        id = 0;
        ok = is_ok_reply(body, id);
      }
      // Ids run from 1 to count while `answered` starts at 0, so the range is tested before the
      // vector is indexed.
      if (id == 0 || id > count) {
        ++count_.unknown;
      } else if (answered[id - 1]) {
        ++count_.duplicated;
      } else {
        answered[id - 1] = true;
        ++(ok ? count_.ok : count_.not_ok);
      }
    }
    if (complete) {
      // Stored before replies_ grows, so whoever sees the new count also finds a time at least
      // that recent.
      last_reply_ns_ = ns_of(Clock::now());
      replies_ += complete;
    }
  }
  // Reached when the connection has ended, so `missing` is not known before that.
  for (const bool a : answered) count_.missing += a ? 0 : 1;
}

Clock::time_point StandInSupervisor::last_reply() const {
  return Clock::time_point(std::chrono::nanoseconds(last_reply_ns_.load()));
}

void StandInSupervisor::cut() {
  // Shutdown wakes the blocked threads but leaves the descriptor open, so its number cannot be
  // given to another file while they still use it.
  if (extension_ >= 0) ::shutdown(extension_, SHUT_RDWR);
}

// May be called again: the threads are then no longer joinable and the same counts come back. The
// destructor relies on this.
ReplyCount StandInSupervisor::finish() {
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  return count_;
}

}  // namespace load
