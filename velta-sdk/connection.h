#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "runtime/io_error.h"
#include "runtime/runtime.h"
#include "velta-sdk/rpc.h"

namespace velta {

using Socket = boost::asio::local::stream_protocol::socket;

inline constexpr std::uint64_t NO_SIZE_LIMIT = std::numeric_limits<std::uint64_t>::max();

// One connection to the supervisor, or one half of it. The halves of a split connection share
// the socket, which closes when the last of them is dropped.
class RpcConnection {
 public:
  RpcConnection(std::shared_ptr<Socket> socket, std::uint64_t size_limit)
      : socket_(std::move(socket)), size_limit_(size_limit) {}

  Socket& socket() { return *socket_; }
  std::uint64_t size_limit() const { return size_limit_; }

  // The read half and the write half, each with `size_limit`.
  std::pair<RpcConnection, RpcConnection> split(std::uint64_t size_limit) && {
    return {RpcConnection(socket_, size_limit), RpcConnection(std::move(socket_), size_limit)};
  }

 private:
  std::shared_ptr<Socket> socket_;
  std::uint64_t size_limit_;
};

// Connects to the socket at `path` (a leading 0 byte names an abstract socket); the connection
// has no size limit.
runtime::Task<tl::expected<RpcConnection, runtime::IoError>> connect_rpc(std::string path);

// Writes one frame: the 8-byte little-endian length, then the body, as two writes.
runtime::Task<tl::expected<void, IpcError>> send_frame(RpcConnection& connection,
                                                       std::string_view body);

// Encodes the request (into a buffer starting at 128 bytes) and writes it as one frame.
runtime::Task<tl::expected<void, IpcError>> send_request(RpcConnection& connection,
                                                         const RpcRequest& request);

// Reads one frame into `body`, which is resized (zero-filled) to the announced length and keeps
// its capacity for the next frame. A length above the connection's size limit is refused before
// any body byte is read; one for which no buffer can be had fails as Io.
runtime::Task<tl::expected<void, IpcError>> recv_frame(RpcConnection& connection,
                                                       std::string& body);

// Reads the frames of one connection through one buffer: each read takes whatever the socket
// holds, so a run of small frames costs one read instead of two reads a frame. The failures are
// recv_frame's: a length above the size limit is refused as soon as the length is in, before the
// body is waited for. For connections with a size limit (the buffer grows to the largest frame
// and stays grown).
class FrameReader {
 public:
  FrameReader(RpcConnection connection, std::size_t capacity);

  // The next frame's body; valid until the next call.
  runtime::Task<tl::expected<std::string_view, IpcError>> next();

 private:
  runtime::Task<tl::expected<void, IpcError>> fill(std::size_t need, std::string_view eof_text);

  RpcConnection connection_;
  std::string buffer_;
  std::size_t begin_ = 0;  // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
};

// Reads one frame and decodes it as a response.
runtime::Task<tl::expected<RpcResponse, IpcError>> recv_response(RpcConnection& connection);

}  // namespace velta
