#include "velta-sdk/connection.h"

#include <sys/socket.h>
#include <sys/sysinfo.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>

#include "runtime/fd.h"
#include "velta-sdk/frame.h"

namespace velta {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using runtime::ErrorKind;
using runtime::IoError;
using runtime::Task;

constexpr std::string_view EOF_IN_LENGTH = "unexpected end of file";
constexpr std::string_view EOF_IN_BODY = "early eof";

constexpr std::size_t REQUEST_BUFFER_CAPACITY = 128;

Task<tl::expected<void, IoError>> connect_socket(Socket& socket, const UnixAddress& address);
IoError from_asio(const boost::system::error_code& ec);
IpcError read_failure(const boost::system::error_code& ec, std::string_view eof_text);
tl::expected<void, IoError> make_zeroed(std::string& body, std::uint64_t n);
IoError cannot_allocate(std::uint64_t n);

}  // namespace

runtime::Task<tl::expected<RpcConnection, IoError>> connect_rpc(std::string path) {
  auto address = unix_address(path);
  if (!address) {
    co_return tl::unexpected(address.error());
  }
  runtime::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    co_return tl::unexpected(IoError::os(errno));
  }
  auto socket = std::make_shared<Socket>(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  socket->assign(boost::asio::local::stream_protocol(), fd.get(), ec);
  if (ec) {
    co_return tl::unexpected(from_asio(ec));
  }
  fd.release();
  // Asio keeps its own record of the descriptor's mode; tell it the socket is non-blocking.
  socket->non_blocking(true, ec);
  if (ec) {
    co_return tl::unexpected(from_asio(ec));
  }
  auto connected = co_await connect_socket(*socket, *address);
  if (!connected) {
    co_return tl::unexpected(connected.error());
  }
  co_return RpcConnection(std::move(socket), NO_SIZE_LIMIT);
}

runtime::Task<tl::expected<void, IpcError>> send_frame(RpcConnection& connection,
                                                       std::string_view body) {
  const auto length = encode_frame_length(body.size());
  // The length and the body are two separate writes; the peer must not rely on them arriving
  // together. async_write repeats interrupted and partial writes.
  const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(length),
                                                        boost::asio::buffer(body)};
  for (const auto& piece : pieces) {
    auto [ec, n] =
        co_await boost::asio::async_write(connection.socket(), piece, as_tuple(use_awaitable));
    if (ec) {
      co_return tl::unexpected(IpcError::from_io(from_asio(ec)));
    }
  }
  co_return tl::expected<void, IpcError>{};
}

runtime::Task<tl::expected<void, IpcError>> send_request(RpcConnection& connection,
                                                         const RpcRequest& request) {
  std::string body;
  body.reserve(REQUEST_BUFFER_CAPACITY);
  encode_request(request, body);
  co_return co_await send_frame(connection, body);
}

runtime::Task<tl::expected<void, IpcError>> recv_frame(RpcConnection& connection,
                                                       std::string& body) {
  FrameLength length{};
  auto [length_ec, length_read] = co_await boost::asio::async_read(
      connection.socket(), boost::asio::buffer(length), as_tuple(use_awaitable));
  if (length_ec) {
    co_return tl::unexpected(read_failure(length_ec, EOF_IN_LENGTH));
  }
  const std::uint64_t n = decode_frame_length(length);
  if (n > connection.size_limit()) {
    co_return tl::unexpected(IpcError::message_too_long(n));
  }
  auto made = make_zeroed(body, n);
  if (!made) {
    co_return tl::unexpected(IpcError::from_io(made.error()));
  }
  auto [body_ec, body_read] = co_await boost::asio::async_read(
      connection.socket(), boost::asio::buffer(body), as_tuple(use_awaitable));
  if (body_ec) {
    co_return tl::unexpected(read_failure(body_ec, EOF_IN_BODY));
  }
  co_return tl::expected<void, IpcError>{};
}

FrameReader::FrameReader(RpcConnection connection, std::size_t capacity)
    : connection_(std::move(connection)), buffer_(capacity, '\0') {}

runtime::Task<tl::expected<std::string_view, IpcError>> FrameReader::next() {
  auto length_in = co_await fill(FRAME_LENGTH_SIZE, EOF_IN_LENGTH);
  if (!length_in) {
    co_return tl::unexpected(std::move(length_in.error()));
  }
  FrameLength length{};
  std::memcpy(length.data(), buffer_.data() + begin_, FRAME_LENGTH_SIZE);
  const std::uint64_t n = decode_frame_length(length);
  if (n > connection_.size_limit()) {
    co_return tl::unexpected(IpcError::message_too_long(n));
  }
  auto body_in = co_await fill(FRAME_LENGTH_SIZE + static_cast<std::size_t>(n), EOF_IN_BODY);
  if (!body_in) {
    co_return tl::unexpected(std::move(body_in.error()));
  }
  const std::string_view body(buffer_.data() + begin_ + FRAME_LENGTH_SIZE, n);
  begin_ += FRAME_LENGTH_SIZE + n;
  co_return body;
}

// Makes the buffer hold at least `need` unread bytes, reading whatever the socket gives. The
// unread bytes move to the front only when what follows them has no room for the rest.
runtime::Task<tl::expected<void, IpcError>> FrameReader::fill(std::size_t need,
                                                             std::string_view eof_text) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  }
  if (buffer_.size() - begin_ < need) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buffer_.size() < need) {
      try {
        buffer_.resize(need);
      } catch (const std::bad_alloc&) {
        co_return tl::unexpected(IpcError::from_io(cannot_allocate(need - FRAME_LENGTH_SIZE)));
      }
    }
  }
  while (end_ - begin_ < need) {
    auto [ec, n] = co_await connection_.socket().async_read_some(
        boost::asio::buffer(buffer_.data() + end_, buffer_.size() - end_), as_tuple(use_awaitable));
    if (ec) {
      co_return tl::unexpected(read_failure(ec, eof_text));
    }
    end_ += n;
  }
  co_return tl::expected<void, IpcError>{};
}

runtime::Task<tl::expected<RpcResponse, IpcError>> recv_response(RpcConnection& connection) {
  std::string body;
  auto received = co_await recv_frame(connection, body);
  if (!received) {
    co_return tl::unexpected(std::move(received.error()));
  }
  auto response = decode_response(body);
  if (!response) {
    co_return tl::unexpected(IpcError::cbor_de(std::move(response.error())));
  }
  co_return std::move(*response);
}

namespace {

// The connect is started without blocking; when it cannot finish at once, the socket becomes
// writable once it has, and its pending error tells how it ended.
Task<tl::expected<void, IoError>> connect_socket(Socket& socket, const UnixAddress& address) {
  if (::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&address.address),
                address.length) == 0) {
    co_return tl::expected<void, IoError>{};
  }
  if (errno != EINPROGRESS) {
    co_return tl::unexpected(IoError::os(errno));
  }
  auto [ec] = co_await socket.async_wait(Socket::wait_write, as_tuple(use_awaitable));
  if (ec) {
    co_return tl::unexpected(from_asio(ec));
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
    co_return tl::unexpected(IoError::os(errno));
  }
  if (pending != 0) {
    co_return tl::unexpected(IoError::os(pending));
  }
  co_return tl::expected<void, IoError>{};
}

// A read that failed: the end of the stream reads as `eof_text`, which tells where in the frame
// it came.
IpcError read_failure(const boost::system::error_code& ec, std::string_view eof_text) {
  if (ec == boost::asio::error::eof) {
    return IpcError::from_io(IoError::other(ErrorKind::UnexpectedEof, std::string(eof_text)));
  }
  return IpcError::from_io(from_asio(ec));
}

IoError from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return IoError::os(ec.value());
  }
  return IoError::other(ErrorKind::Other, ec.message());
}

// The most memory this machine could ever give one buffer: its RAM and swap together. A length
// above it is refused before anything is allocated, since an allocation that cannot succeed may
// end the process instead of failing (the sanitizers' allocator aborts on one).
std::uint64_t obtainable_bytes(const std::string& body) {
  std::uint64_t limit = body.max_size();
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    const std::uint64_t total = (static_cast<std::uint64_t>(info.totalram) +
                                 static_cast<std::uint64_t>(info.totalswap)) * unit;
    limit = std::min(limit, total);
  }
  return limit;
}

IoError cannot_allocate(std::uint64_t n) {
  return IoError::other(ErrorKind::Other,
                        "cannot allocate a buffer of " + std::to_string(n) + " bytes");
}

// The buffer holds exactly n zero bytes afterwards; its capacity stays for the next frame, so
// only a length beyond it needs the check.
tl::expected<void, IoError> make_zeroed(std::string& body, std::uint64_t n) {
  if (n > body.capacity() && n > obtainable_bytes(body)) {
    return tl::unexpected(cannot_allocate(n));
  }
  body.clear();
  try {
    body.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return tl::unexpected(cannot_allocate(n));
  } catch (const std::length_error&) {
    return tl::unexpected(cannot_allocate(n));
  }
  return {};
}

}  // namespace

}  // namespace velta
