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

// Reads one frame and decodes it as a response.
runtime::Task<tl::expected<RpcResponse, IpcError>> recv_response(RpcConnection& connection);

}  // namespace velta
