#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/velta-stub/blocking_io.h"
#include "velta-sdk/api_error.h"
#include "velta-sdk/cbor.h"
#include "velta-sdk/manifest.h"
#include "velta-sdk/rpc.h"

namespace velta_stub {

using namespace std::chrono_literals;

// How the stand-in answers one method on a call connection. By default: "ok" with null (for
// "info.build_manifest": "ok" with the manifest).
struct Behaviour {
  std::optional<velta::RpcResponse> response;  // answer this instead of the default
  std::optional<std::string> raw_body;         // or these body bytes, framed as they are
  Timeout delay{0};                            // wait this long before answering
  bool no_answer = false;                      // read the request, never answer, keep it open
  std::optional<std::size_t> times;            // for this many calls only, then the default
};

// A request the stand-in read on any connection, in arrival order.
struct Received {
  std::string method;
  std::optional<velta::cbor::Value> params;
};

// A reply frame the extension sent on its connection. A body that is not a map with an unsigned
// "id" and a "data" comes with id 0 and undefined data; `body` always holds the bytes.
struct Reply {
  std::uint64_t id = 0;
  velta::cbor::Value data;
  std::string body;  // the frame body exactly as it came
};

// A stand-in supervisor daemon listening on a unix stream socket, served by threads of its own
// with blocking sockets, so a test thread drives it directly. Every connection carries frames of
// an 8-byte little-endian length and a CBOR body. The first request on a connection decides what
// it is: "session.into_extension" makes it the extension connection (unanswered; later frames on
// it are replies); any other method is answered by its Behaviour and the connection closed. Each
// connection has a thread of its own, so a delayed or unanswered call holds up no other.
class Supervisor {
 public:
  Supervisor(std::string socket_path, velta::BuildManifest manifest);
  ~Supervisor();  // stops the threads, closes every connection and removes the socket file
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Whether the socket is listening; if not, why.
  bool listening() const;
  const std::string& error() const;

  const std::string& path() const;
  // Applies to calls that arrive afterwards.
  void set_behaviour(const std::string& method, Behaviour behaviour);

  std::vector<Received> received() const;
  // Waits until `count` requests naming `method` have arrived.
  bool wait_for(const std::string& method, Timeout timeout, std::size_t count = 1) const;

  // The extension connection: waits for "session.into_extension"; its name parameter. A later
  // "session.into_extension" takes the place of the earlier one.
  bool wait_for_extension(Timeout timeout) const;
  std::optional<std::string> extension_name() const;

  // Sends one ExtensionRequest frame {"id", "class", "data"}; false without an extension
  // connection or when the write fails.
  bool send_request(std::uint64_t id, std::uint64_t request_class, const velta::cbor::Value& data);
  // Sends a class-1 request for `method` with `params` and returns the id it chose (ids start at
  // 1 and grow; 0 when the request could not be sent).
  std::uint64_t call(const std::string& method, std::optional<velta::cbor::Value> params);
  // One class-1 request for `method` per parameter value, all of them in one write; the ids in
  // the same order (empty when the write fails).
  std::vector<std::uint64_t> call_all(const std::string& method,
                                      const std::vector<velta::cbor::Value>& params);
  // Writes raw bytes on the extension connection (a length, a body, or any part of a frame).
  bool send_raw(const std::string& bytes);
  // Closes the extension connection (the extension then sees the end of the stream).
  void close_extension();

  // The next reply in arrival order, or the reply to `id` (earlier replies stay queued for
  // `next_reply`).
  std::optional<Reply> next_reply(Timeout timeout);
  std::optional<Reply> reply_to(std::uint64_t id, Timeout timeout);
  // The reply's data as a response (for class-1 requests).
  static std::optional<velta::RpcResponse> response_of(const Reply& reply);

  // Whether the extension connection has been closed by the extension side.
  bool wait_extension_closed(Timeout timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A manifest with every required field, runtime_dir as given.
velta::BuildManifest test_manifest(std::string runtime_dir);

// The parameters of the extension methods "append" (the message as an array of byte values) and
// "tail".
velta::cbor::Value append_params(const std::string& service, const std::string& module,
                                 const std::string& message);
velta::cbor::Value tail_params(const std::string& service, std::uint64_t count);

}  // namespace velta_stub
