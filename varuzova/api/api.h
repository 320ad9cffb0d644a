#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "varuzova/api/protocol.h"
#include "varuzova/api/reply.h"
#include "varuzova/hub.h"

namespace varuzova::api {

// Only these addresses name a query-API socket; the rest is the socket's path.
inline constexpr std::string_view UNIX_SCHEME = "unix://";
// Every connection starts with a buffer of this size; it grows to the largest body it meets.
inline constexpr std::size_t CONNECTION_BUFFER_CAPACITY = 1024;

// One accepted client: a byte stream and what the kernel recorded about the peer.
class ApiConnection {
 public:
  virtual ~ApiConnection() = default;

  // Reads some bytes into `into`; 0 only at the end of the stream.
  virtual Task<tl::expected<std::size_t, IoError>> read(std::span<std::uint8_t> into) = 0;
  // Writes some of `bytes`; 0 when the peer takes nothing.
  virtual Task<tl::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> bytes) = 0;
  // A socket keeps no buffer of its own, so there is nothing to flush.
  virtual Task<tl::expected<void, IoError>> flush();
  // Ends the write direction; the peer reads the end of the stream.
  virtual Task<tl::expected<void, IoError>> shutdown();
  // Writes some of the runs, in order; without a vectored write only the first non-empty run.
  virtual Task<tl::expected<std::size_t, IoError>> write_vectored(
      std::span<const std::span<const std::uint8_t>> runs);
  virtual bool is_write_vectored() const { return false; }

  // No connection kind here has a label; it is never asked.
  virtual std::optional<std::string> peer_label() { return std::nullopt; }
  // The peer's credentials, read anew at each call; nothing when they cannot be read.
  virtual std::optional<std::uint32_t> peer_uid() = 0;
  virtual std::optional<std::uint32_t> peer_gid() = 0;
  virtual std::optional<std::int32_t> peer_pid() = 0;
};

class ApiListener {
 public:
  virtual ~ApiListener() = default;
  // Waits until a client connects.
  virtual Task<tl::expected<std::unique_ptr<ApiConnection>, IoError>> accept() = 0;
};

// Binds the socket of a "unix://" address and spawns its `serve_api_listener` task. Any other
// address fails with kind InvalidInput and the address up to its first ':' as the message.
tl::expected<void, IoError> start_api_listener(const std::string& address,
                                               std::shared_ptr<Hub> hub);

// A unix stream listener at `path`, listening with the system's maximum backlog. A path that
// begins with a zero byte names an abstract socket (at most 108 bytes in all); any other path is
// a file (shorter than 108 bytes, no zero byte), and a socket already there is removed first.
tl::expected<std::unique_ptr<ApiListener>, IoError> bind_api_listener(std::string_view path);

// Accepts for ever; one `serve_api_connection` task per client.
Task<void> serve_api_listener(std::unique_ptr<ApiListener> listener, std::shared_ptr<Hub> hub);

// Answers one framed request after another until the stream ends or fails; reports nothing.
Task<void> serve_api_connection(std::unique_ptr<ApiConnection> connection,
                                std::shared_ptr<Hub> hub);

// The sinks in list order; the first that has the entry answers and later ones are not asked.
Task<std::optional<LogEntry>> read_entry_from_sinks(std::vector<std::shared_ptr<Sink>> sinks,
                                                    runtime::Uuid uuid);

// Every sink searched with the same condition and each identifier read back from its own sink;
// entries whose own identifier was seen already are dropped; the whole list stably sorted by
// timestamp, newest first when `rev` is set, and not cut.
Task<std::vector<LogEntry>> search_sinks(std::vector<std::shared_ptr<Sink>> sinks,
                                         SearchCondition condition);

}  // namespace varuzova::api

namespace varuzova {
using api::start_api_listener;
}  // namespace varuzova
