/*
 * Plays the supervisor's side of the protocol on a unix socket, with one thread that accepts and
 * one for each connection. The first frame decides what a connection is: an ordinary call is
 * recorded and answered by the behaviour set for its method, while a session request makes it the
 * extension, whose later frames are queued as replies. The public methods run on the caller's
 * threads and meet the others in State, where `changed` announces news. Shutdown has to wake both
 * kinds of wait, on the condition variable and on sockets, before it joins the threads.
 */
#include "tools/velta-stub/stub.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "duverev-extension/extension_request.h"
#include "velta-sdk/methods.h"

namespace velta_stub {

namespace cbor = velta::cbor;

namespace {


// A frame announcing more than this ends its connection: the stand-in has no use for larger
// ones and must not be made to allocate whatever a peer announces.
constexpr std::uint64_t MAX_FRAME_SIZE = 64 * 1024 * 1024;
// A peer that takes in nothing for this long is given up on, so no test thread hangs in a write.
constexpr Timeout WRITE_TIMEOUT = 30s;

}  // namespace

// Shared by the public methods and the threads. `mutex` guards `stopping` and the fields after it;
// the fields before it are set in the constructor before the first thread starts and stay as they
// are, so they are read without the lock.
struct Supervisor::State {
  struct Extension {
    // Filled in, like `name`, before the extension is published in State, and not changed
    // afterwards, so both are read without a lock.
    runtime::OwnedFd fd;
    std::optional<std::string> name;
    std::mutex write_mutex;  // one frame at a time from the test threads
    bool closed = false;     // guarded by State::mutex
  };

  std::string path;
  velta::BuildManifest manifest;
  std::string error;
  runtime::OwnedFd listener;
  runtime::OwnedFd stop;  // an eventfd that turns readable, for good, when everything stops

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, Behaviour, std::less<>> behaviours;
  std::vector<Received> received;
  std::shared_ptr<Extension> extension;
  std::deque<Reply> replies;
  std::uint64_t next_id = 1;
  std::vector<std::thread> connections;
};

namespace {

using State = Supervisor::State;

void accept_connections(State& state);
std::shared_ptr<State::Extension> current_extension(const State& state);
Reply parse_reply(std::string body);

// The first of `count` consecutive request ids, none of which was handed out before.
std::uint64_t take_ids(State& state, std::size_t count) {
  std::lock_guard lock(state.mutex);
  const std::uint64_t first = state.next_id;
  // Reserves the whole block under one lock: with next_id at 5 and a count of 3, the caller owns
  // 5, 6 and 7 and the next caller gets 8.
  state.next_id += count;
  return first;
}

// One ExtensionRequest frame {"id", "class", "data"}.
// {"id", "class", "data"}, the data already encoded.
std::string request_frame(std::uint64_t id, std::uint64_t request_class, std::string_view data) {
  std::string body;
  // The head announces three pairs, so exactly three keys, each with its value, must follow.
  cbor::write_head(cbor::MAP, 3, body);
  cbor::write_text("id", body);
  cbor::write_head(cbor::UNSIGNED, id, body);
  cbor::write_text("class", body);
  cbor::write_head(cbor::UNSIGNED, request_class, body);
  cbor::write_text("data", body);
  body.append(data);
  return frame(body);
}

std::string call_frame(std::uint64_t id, const std::string& method,
                       const std::optional<cbor::Value>& params) {
  std::optional<cbor::Encoded> encoded;
  if (params) {
    encoded = cbor::Encoded::of(*params);
  }
  return request_frame(id, duverev::METHOD_CALL_CLASS,
                       velta::encode_request(velta::RpcRequest{method, std::move(encoded)}));
}

}  // namespace

Supervisor::Supervisor(std::string socket_path, velta::BuildManifest manifest)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(socket_path);
  state_->manifest = std::move(manifest);
  // Passed to the socket waits of every thread. It is written once, at shutdown, and its count is
  // not read back, so it wakes all of them.
  state_->stop = runtime::OwnedFd(::eventfd(0, EFD_CLOEXEC));
  state_->listener = listen_unix(state_->path, state_->error);
  // Without both descriptors no thread starts, and listening() then reports false.
  if (state_->listener.valid() && state_->stop.valid()) {
    thread_ = std::thread(accept_connections, std::ref(*state_));
  }
}

Supervisor::~Supervisor() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock so that a thread in pause_unless_stopped() cannot miss it between testing
    // the flag and going to sleep.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  const std::uint64_t one = 1;
  // Wakes the threads that wait on a socket; the notification above reaches only those that wait
  // on `changed`.
  [[maybe_unused]] const ssize_t written = ::write(state_->stop.get(), &one, sizeof one);
  if (thread_.joinable()) {
    thread_.join();
  }
  // The acceptor has ended, so no connection thread starts after this.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mutex);
    // The threads are taken out and joined without the lock, because a connection thread may need
    // the mutex to finish, and joining it with the mutex held would deadlock.
    connections.swap(state_->connections);
  }
  for (std::thread& connection : connections) {
    connection.join();
  }
  // Only a socket file that this object bound is removed. After a failed bind the path may belong
  // to something else, and an abstract name has no file.
  if (state_->listener.valid() && !state_->path.empty() && state_->path.front() != '\0') {
    ::unlink(state_->path.c_str());
  }
}

bool Supervisor::listening() const { return state_->listener.valid() && thread_.joinable(); }
const std::string& Supervisor::error() const { return state_->error; }
const std::string& Supervisor::path() const { return state_->path; }

void Supervisor::set_behaviour(const std::string& method, Behaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviours[method] = std::move(behaviour);
}

std::vector<Received> Supervisor::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// Counts requests since the start, not since this call, so it returns at once when enough have
// already come. To wait for one more, pass a `count` one higher than the number seen so far.
bool Supervisor::wait_for(const std::string& method, Timeout timeout, std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(
               state_->received.begin(), state_->received.end(),
               [&](const Received& r) { return r.method == method; })) >= count;
  });
}

// Stays true once an extension has connected, even after it closes, since the pointer is replaced
// but never cleared.
bool Supervisor::wait_for_extension(Timeout timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->extension != nullptr; });
}

std::optional<std::string> Supervisor::extension_name() const {
  auto extension = current_extension(*state_);
  // Empty without an extension, and also when the session request carried no text as its
  // parameter.
  return extension ? extension->name : std::nullopt;
}

// The caller chooses the id, and it is not checked against those that take_ids() hands out.
bool Supervisor::send_request(std::uint64_t id, std::uint64_t request_class,
                              const cbor::Value& data) {
  return send_raw(request_frame(id, request_class, cbor::encode(data)));
}

std::uint64_t Supervisor::call(const std::string& method, std::optional<cbor::Value> params) {
  const std::uint64_t id = take_ids(*state_, 1);
  // Ids start at 1, so 0 can mean that the request was not sent. A failed send still uses up its
  // id.
  return send_raw(call_frame(id, method, std::move(params))) ? id : 0;
}

std::vector<std::uint64_t> Supervisor::call_all(const std::string& method,
                                                const std::vector<cbor::Value>& params) {
  const std::uint64_t first = take_ids(*state_, params.size());
  std::vector<std::uint64_t> ids;
  std::string frames;
  for (const cbor::Value& value : params) {
    // ids.size() is the number of ids so far, so with `first` 5 the requests get 5, 6, 7 and so
    // on.
    ids.push_back(first + ids.size());
    frames.append(call_frame(ids.back(), method, value));
  }
  // One write for all frames keeps frames of other threads from getting between them.
  return send_raw(frames) ? ids : std::vector<std::uint64_t>{};
}

bool Supervisor::send_raw(const std::string& bytes) {
  // The shared pointer keeps the descriptor open during the write, even if another extension takes
  // this one's place meanwhile.
  auto extension = current_extension(*state_);
  if (!extension) {
    return false;
  }
  // Not State::mutex: the write may block for long, and the reading thread needs that mutex to
  // queue replies in the meantime.
  std::lock_guard lock(extension->write_mutex);
  return write_all(extension->fd.get(), bytes, WRITE_TIMEOUT);
}

// Returns before the extension counts as closed: the reading thread still has to see the end of
// the stream and set `closed`, which wait_extension_closed() waits for.
void Supervisor::close_extension() {
  if (auto extension = current_extension(*state_)) {
    // The reading thread still uses the descriptor; shutting the socket down ends the stream for
    // both sides without closing it under that thread.
    ::shutdown(extension->fd.get(), SHUT_RDWR);
  }
}

// Takes the oldest reply out of the queue. reply_to() draws on the same queue, so each reply goes
// to only one of them.
std::optional<Reply> Supervisor::next_reply(Timeout timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->replies.empty(); })) {
    return std::nullopt;
  }
  Reply reply = std::move(state_->replies.front());
  state_->replies.pop_front();
  return reply;
}

// Takes out the first reply with this id and leaves the others in their order, so replies may be
// collected in another order than they came.
std::optional<Reply> Supervisor::reply_to(std::uint64_t id, Timeout timeout) {
  std::unique_lock lock(state_->mutex);
  auto& replies = state_->replies;
  auto with_id = [&] {
    return std::find_if(replies.begin(), replies.end(), [&](const Reply& r) { return r.id == id; });
  };
  if (!state_->changed.wait_for(lock, timeout, [&] { return with_id() != replies.end(); })) {
    return std::nullopt;
  }
  // Searched again because the predicate keeps no iterator; the lock has been held since it
  // succeeded, so the reply is still there.
  const auto found = with_id();
  Reply reply = std::move(*found);
  replies.erase(found);
  return reply;
}

std::optional<velta::RpcResponse> Supervisor::response_of(const Reply& reply) {
  // The data is already decoded, so it is encoded again to go through the SDK's own response
  // decoder.
  auto response = velta::decode_response(cbor::encode(reply.data));
  if (!response) {
    return std::nullopt;
  }
  return std::move(*response);
}

// Looks at the latest extension only. Without one it waits out the timeout and returns false.
bool Supervisor::wait_extension_closed(Timeout timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(
      lock, timeout, [&] { return state_->extension != nullptr && state_->extension->closed; });
}

velta::BuildManifest test_manifest(std::string runtime_dir) {
  velta::BuildManifest manifest;
  manifest.os_name = "velta-stub";
  manifest.config_dir = "/etc/velta";
  manifest.service_dir = "/etc/velta/services";
  manifest.milestone_dir = "/etc/velta/milestones";
  manifest.runtime_dir = std::move(runtime_dir);
  return manifest;
}

cbor::Value append_params(const std::string& service, const std::string& module,
                          const std::string& message) {
  cbor::Array bytes;
  bytes.reserve(message.size());
  for (const char c : message) {
    // The message travels as an array with one integer for each byte, not as a byte string: "hi"
    // becomes [104, 105]. The cast keeps bytes from 0x80 up positive.
    bytes.push_back(cbor::Value::unsigned_integer(static_cast<unsigned char>(c)));
  }
  return cbor::Value(cbor::Array{cbor::Value(service), cbor::Value(module),
                                 cbor::Value(std::move(bytes))});
}

cbor::Value tail_params(const std::string& service, std::uint64_t count) {
  return cbor::Value(cbor::Array{cbor::Value(service), cbor::Value::unsigned_integer(count)});
}

namespace {

void serve_connection(State& state, runtime::OwnedFd fd);
bool read_frame(const State& state, int fd, std::string& body);
void record(State& state, Received received);
void serve_extension(State& state, std::shared_ptr<State::Extension> extension);
void answer_call(State& state, int fd, const std::string& method);

void accept_connections(State& state) {
  while (wait_readable(state.listener.get(), state.stop.get())) {
    runtime::OwnedFd fd(::accept4(state.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      continue;
    }
    // The vector is shared with the destructor. Threads that have ended stay in it until the
    // destructor joins them.
    std::lock_guard lock(state.mutex);
    state.connections.emplace_back(serve_connection, std::ref(state), std::move(fd));
  }
}

// The first request decides what the connection is.
void serve_connection(State& state, runtime::OwnedFd fd) {
  std::string body;
  // Here and at the returns below, leaving the function drops `fd` and so ends the connection
  // without an answer.
  if (!read_frame(state, fd.get(), body)) {
    return;
  }
  auto request = velta::read_request(body);
  if (!request) {
    return;
  }
  std::optional<cbor::Value> params;
  if (request->params) {
    auto decoded = cbor::decode(request->params->bytes);
    if (!decoded) {
      return;
    }
    params = std::move(*decoded);
  }
  // Recorded before the answer is written, so a caller that has its answer also finds its request
  // in received().
  record(state, Received{request->method, params});
  // An ordinary connection carries one call and ends after it. The session request gets no answer
  // frame; the connection simply becomes the extension's.
  if (request->method != velta::SESSION_INTO_EXTENSION) {
    answer_call(state, fd.get(), request->method);
    return;
  }
  auto extension = std::make_shared<State::Extension>();
  extension->fd = std::move(fd);
  if (params && params->is<std::string>()) {
    extension->name = *params->get<std::string>();
  }
  serve_extension(state, std::move(extension));
}

void serve_extension(State& state, std::shared_ptr<State::Extension> extension) {
  {
    std::lock_guard lock(state.mutex);
    // A later extension replaces an earlier one here. The earlier one's thread keeps its own
    // pointer and goes on queueing replies until that stream ends.
    state.extension = extension;
  }
  state.changed.notify_all();
  std::string body;
  while (read_frame(state, extension->fd.get(), body)) {
    {
      std::lock_guard lock(state.mutex);
      state.replies.push_back(parse_reply(std::move(body)));
    }
    state.changed.notify_all();
  }
  {
    std::lock_guard lock(state.mutex);
    extension->closed = true;
  }
  state.changed.notify_all();
}

// Takes one use of a behaviour given for a number of calls; the last use removes it.
Behaviour behaviour_for(State& state, const std::string& method) {
  std::lock_guard lock(state.mutex);
  const auto found = state.behaviours.find(method);
  if (found == state.behaviours.end()) {
    return Behaviour{};
  }
  // Copied before the entry may be erased. With `times` at 2, the first call leaves 1, the second
  // reaches 0 and removes the entry, and the third gets the default.
  Behaviour behaviour = found->second;
  if (found->second.times && --*found->second.times == 0) {
    state.behaviours.erase(found);
  }
  return behaviour;
}

// A raw body wins over a response, and a response over the default. The default is a null result,
// or the manifest for the method that asks for it.
std::string answer_body(const State& state, const std::string& method, const Behaviour& behaviour) {
  if (behaviour.raw_body) {
    return *behaviour.raw_body;
  }
  if (behaviour.response) {
    return velta::encode_response(*behaviour.response);
  }
  const cbor::Value payload =
      method == velta::INFO_BUILD_MANIFEST ? velta::to_cbor(state.manifest) : cbor::Value();
  return velta::encode_response(velta::RpcResponse::ok(payload));
}

// False when the stand-in stops before the time is up.
bool pause_unless_stopped(const State& state, Timeout delay) {
  std::unique_lock lock(state.mutex);
  // The flag is tested before sleeping and after each wake-up, so other news on `changed` does not
  // shorten the pause, and a stop that came earlier ends it at once.
  return !state.changed.wait_for(lock, delay, [&] { return state.stopping; });
}

void answer_call(State& state, int fd, const std::string& method) {
  const Behaviour behaviour = behaviour_for(state, method);
  if (behaviour.no_answer) {
    // Held open until the caller goes away or the stand-in stops; whatever else it sends is
    // read and dropped.
    std::string ignored;
    while (read_exact(fd, ignored, 1, state.stop.get())) {
    }
    return;
  }
  // The pause comes before whichever answer was chosen, raw bodies included; on a stop nothing is
  // written.
  if (behaviour.delay > Timeout::zero() && !pause_unless_stopped(state, behaviour.delay)) {
    return;
  }
  // The result is not used: the connection ends after this, whether or not the caller took the
  // answer.
  write_all(fd, frame(answer_body(state, method, behaviour)), WRITE_TIMEOUT);
}

bool read_frame(const State& state, int fd, std::string& body) {
  std::string length;
  if (!read_exact(fd, length, 8, state.stop.get())) {
    return false;
  }
  const std::uint64_t n = read_frame_length(length);
  // The size is tested first, so read_exact() is not asked for a body over the limit; false makes
  // the caller end the connection.
  return n <= MAX_FRAME_SIZE && read_exact(fd, body, static_cast<std::size_t>(n), state.stop.get());
}

void record(State& state, Received received) {
  {
    std::lock_guard lock(state.mutex);
    state.received.push_back(std::move(received));
  }
  // Sent after the lock is released, so a woken thread does not run straight into a held mutex.
  state.changed.notify_all();
}

std::shared_ptr<State::Extension> current_extension(const State& state) {
  std::lock_guard lock(state.mutex);
  return state.extension;
}

// A body that does not have the reply's shape is kept with id 0 and undefined data.
Reply parse_reply(std::string body) {
  // The body moves into the reply first and is decoded from there, so it is kept whatever the
  // decoding gives.
  Reply reply{0, cbor::Value(cbor::Undefined{}), std::move(body)};
  auto value = cbor::decode(reply.body);
  const cbor::Map* map = value ? value->get<cbor::Map>() : nullptr;
  if (map == nullptr) {
    return reply;
  }
  const cbor::Integer* id = nullptr;
  const cbor::Value* data = nullptr;
  for (const auto& [key, item] : *map) {
    if (key == cbor::Value("id")) {
      // Null when the id is not an integer, which the test below treats like a missing id. Other
      // keys are passed over.
      id = item.get<cbor::Integer>();
    } else if (key == cbor::Value("data")) {
      data = &item;
    }
  }
  // Both fields are set or neither, so a body with an id but no data keeps id 0 and undefined
  // data.
  if (id != nullptr && !id->negative && data != nullptr) {
    reply.id = id->raw;
    reply.data = *data;
  }
  return reply;
}

}  // namespace

}  // namespace velta_stub
