/*
 * Serves the query API on a Unix stream socket: it binds the address, accepts connections and
 * answers framed requests from the entries held by the sinks. One spawned task runs the accept
 * loop and spawns a further task for each connection, with all of them sharing the Hub. A
 * connection reads a length and a body, has the request checked and dispatched to the sinks,
 * writes the reply and starts over until reading, encoding or writing fails. The transport sits
 * behind the listener and connection interfaces, and the Unix versions translate Asio errors into
 * IoError values.
 */
#include "varuzova/api/api.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <variant>

#include "runtime/fd.h"

namespace varuzova::api {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using StreamSocket = boost::asio::local::stream_protocol::socket;
using StreamAcceptor = boost::asio::local::stream_protocol::acceptor;

IoError from_asio(const boost::system::error_code& ec);
tl::expected<std::string_view, IoError> socket_path_of(std::string_view address);
void remove_stale_socket(std::string_view path);
tl::expected<runtime::OwnedFd, IoError> bind_and_listen(std::string_view path);

// Carries bytes over one connected socket and asks the kernel who is at the other end. Each read
// or write may move fewer bytes than asked for; read_exactly and write_all build the complete
// transfers on top.
class UnixApiConnection final : public ApiConnection {
 public:
  explicit UnixApiConnection(StreamSocket socket) : socket_(std::move(socket)) {}

  Task<tl::expected<std::size_t, IoError>> read(std::span<std::uint8_t> into) override;
  Task<tl::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> bytes) override;
  Task<tl::expected<void, IoError>> shutdown() override;
  Task<tl::expected<std::size_t, IoError>> write_vectored(
      std::span<const std::span<const std::uint8_t>> runs) override;
  // True because write_vectored below hands every run to a single socket write, unlike the
  // default, which writes just one run.
  bool is_write_vectored() const override { return true; }

  std::optional<std::uint32_t> peer_uid() override;
  std::optional<std::uint32_t> peer_gid() override;
  std::optional<std::int32_t> peer_pid() override;

 private:
  std::optional<ucred> peer_credentials();

  StreamSocket socket_;
};

class UnixApiListener final : public ApiListener {
 public:
  explicit UnixApiListener(StreamAcceptor acceptor) : acceptor_(std::move(acceptor)) {}
  Task<tl::expected<std::unique_ptr<ApiConnection>, IoError>> accept() override;

 private:
  StreamAcceptor acceptor_;
};

Task<ApiReply> answer_request(std::span<const std::uint8_t> body, ApiConnection& connection,
                              const Hub& hub);
Task<tl::expected<void, IoError>> read_exactly(ApiConnection& connection,
                                               std::span<std::uint8_t> into);
Task<tl::expected<void, IoError>> write_all(ApiConnection& connection,
                                            std::span<const std::uint8_t> bytes);
void sort_by_timestamp(std::vector<LogEntry>& entries, bool newest_first);

}  // namespace

// --- The listener --------------------------------------------------------------------------

tl::expected<void, IoError> start_api_listener(const std::string& address,
                                               std::shared_ptr<Hub> hub) {
  // Address and binding errors are returned before any task is spawned. On success the socket is
  // already listening, so clients can connect even before the accept loop first runs.
  auto path = socket_path_of(address);
  if (!path) {
    return tl::unexpected(path.error());
  }
  auto listener = bind_api_listener(*path);
  if (!listener) {
    return tl::unexpected(listener.error());
  }
  runtime::spawn(serve_api_listener(std::move(*listener), std::move(hub)));
  return {};
}

tl::expected<std::unique_ptr<ApiListener>, IoError> bind_api_listener(std::string_view path) {
  auto fd = bind_and_listen(path);
  if (!fd) {
    return tl::unexpected(fd.error());
  }
  StreamAcceptor acceptor(runtime::Runtime::current().executor());
  boost::system::error_code ec;
  // Until this succeeds the descriptor still belongs to `fd`, whose destructor closes it on the
  // error path.
  acceptor.assign(boost::asio::local::stream_protocol(), fd->get(), ec);
  if (ec) {
    return tl::unexpected(from_asio(ec));
  }
  // The acceptor owns the descriptor from here on; without the release both owners would close it.
  fd->release();
  return std::make_unique<UnixApiListener>(std::move(acceptor));
}

Task<void> serve_api_listener(std::unique_ptr<ApiListener> listener, std::shared_ptr<Hub> hub) {
  for (;;) {
    // A failed accept is dropped and the loop goes on, so one bad connection does not end the
    // service. It relies on the listener to wait before it reports a failure that would repeat at
    // once.
    auto connection = co_await listener->accept();
    if (connection) {
      // Each connection runs in a task of its own with its own share of the hub, so a slow client
      // does not hold up the others.
      runtime::spawn(serve_api_connection(std::move(*connection), hub));
    }
  }
}

// --- The connection ------------------------------------------------------------------------

Task<void> serve_api_connection(std::unique_ptr<ApiConnection> connection,
                                std::shared_ptr<Hub> hub) {
  // One buffer serves both directions: it holds the request body until the reply is ready and then
  // takes the encoded reply.
  std::vector<std::uint8_t> buffer;
  buffer.reserve(CONNECTION_BUFFER_CAPACITY);
  for (;;) {
    std::array<std::uint8_t, 2> length{};
    // A client that closes between two requests ends up here as well, so this is also the normal
    // end of a connection.
    if (!co_await read_exactly(*connection, length)) {
      co_return;
    }
    // The length comes low byte first: 0x2c 0x01 means 0x012c, a body of 300 bytes. Two bytes
    // limit a body to 65535. A length of 0 gives an empty buffer, which goes on to answer_request
    // like any other body.
    buffer.resize(static_cast<std::size_t>(length[0]) | static_cast<std::size_t>(length[1]) << 8);
    if (!co_await read_exactly(*connection, buffer)) {
      co_return;
    }
    const ApiReply reply = co_await answer_request(buffer, *connection, *hub);
    // Only now may the request bytes go, because answer_request looked at them through a span.
    buffer.clear();
    // An error body is a few dozen bytes and encode_reply turns an oversized success into one,
    // so the size check only guards the 16-bit length field against a change elsewhere.
    if (!encode_reply(reply, buffer) || buffer.size() > MAX_BODY_SIZE) {
      co_return;
    }
    // Same byte order as in the request: 300 becomes 0x2c, 0x01.
    length = {static_cast<std::uint8_t>(buffer.size() & 0xff),
              static_cast<std::uint8_t>(buffer.size() >> 8)};
    // The next request is read only after this reply is written, so replies leave in the order of
    // the requests.
    if (!co_await write_all(*connection, length) || !co_await write_all(*connection, buffer)) {
      co_return;
    }
  }
}

Task<tl::expected<void, IoError>> ApiConnection::flush() {
  // The default for connections that hold nothing back: there is nothing to push out, so it
  // succeeds.
  co_return tl::expected<void, IoError>{};
}

Task<tl::expected<void, IoError>> ApiConnection::shutdown() {
  co_return tl::expected<void, IoError>{};
}

Task<tl::expected<std::size_t, IoError>> ApiConnection::write_vectored(
    std::span<const std::span<const std::uint8_t>> runs) {
  // The default writes from the first run that has bytes and reports how many were taken, so
  // callers must be ready to continue from the middle of the list.
  for (const auto& run : runs) {
    // Empty runs are passed over, since a result of 0 would look like a connection that accepts
    // nothing more. Only a list without any bytes returns 0.
    if (!run.empty()) {
      co_return co_await write(run);
    }
  }
  co_return std::size_t{0};
}

// --- Dispatch to the sinks -----------------------------------------------------------------

Task<std::optional<LogEntry>> read_entry_from_sinks(std::vector<std::shared_ptr<Sink>> sinks,
                                                    runtime::Uuid uuid) {
  // Sinks are asked one after another and the first hit wins; later sinks are then not asked. The
  // list is taken by value so that it lives in the coroutine across the suspensions.
  for (const auto& sink : sinks) {
    std::optional<LogEntry> entry = co_await sink->read_entry(uuid);
    if (entry) {
      co_return entry;
    }
  }
  co_return std::nullopt;
}

Task<std::vector<LogEntry>> search_sinks(std::vector<std::shared_ptr<Sink>> sinks,
                                         SearchCondition condition) {
  std::vector<LogEntry> found;
  std::unordered_set<runtime::Uuid, runtime::UuidHash> seen;
  for (const auto& sink : sinks) {
    // A sink answers a search with identifiers only, and each entry is then read from that same
    // sink.
    const std::vector<runtime::Uuid> matches = co_await sink->search_entries(condition);
    for (const runtime::Uuid& uuid : matches) {
      std::optional<LogEntry> entry = co_await sink->read_entry(uuid);
      // The entry's own identifier decides, not the one the sink answered: a sink may hold an
      // entry under an identifier other than its own.
      if (entry && seen.insert(entry->uuid).second) {
        found.push_back(std::move(*entry));
      }
    }
  }
  // Matches were appended sink by sink, so the merged list has no common order until this sort.
  sort_by_timestamp(found, condition.rev);
  co_return found;
}

namespace {

// Checks run in this order: whatever cannot be decoded is a bad request whoever sent it, and a
// peer other than the superuser learns nothing about its limit.
Task<ApiReply> answer_request(std::span<const std::uint8_t> body, ApiConnection& connection,
                              const Hub& hub) {
  if (!has_outer_form(body)) {
    co_return tl::unexpected(CallError::BadRequest);
  }
  std::optional<Request> request = decode_request(body);
  if (!request) {
    co_return tl::unexpected(CallError::BadRequest);
  }
  // An absent uid differs from an optional holding 0, so a peer whose credentials could not be
  // read is denied as well.
  if (connection.peer_uid() != std::optional<std::uint32_t>(0)) {
    co_return tl::unexpected(CallError::PermissionDenied);
  }
  if (auto* read = std::get_if<ReadEntry>(&*request)) {
    co_return reply_entry(co_await read_entry_from_sinks(hub.sinks(), read->uuid));
  }
  // Whatever is not a ReadEntry is taken as a search here; std::get would throw on a third kind of
  // request, so a new one needs its own branch above.
  SearchCondition& condition = std::get<SearchEntries>(*request).condition;
  if (condition.limit > MAX_SEARCH_LIMIT) {
    co_return tl::unexpected(CallError::BadRequest);
  }
  co_return reply_entries(co_await search_sinks(hub.sinks(), std::move(condition)));
}

Task<tl::expected<void, IoError>> read_exactly(ApiConnection& connection,
                                               std::span<std::uint8_t> into) {
  // A stream may deliver 300 bytes as 200 and then 100, so the span shrinks by what came until
  // nothing is left. An empty span succeeds without a read.
  while (!into.empty()) {
    auto n = co_await connection.read(into);
    if (!n) {
      co_return tl::unexpected(n.error());
    }
    // A read of 0 means that the peer has finished; before the span is full this is an error,
    // otherwise the loop would never end.
    if (*n == 0) {
      co_return tl::unexpected(IoError::other(runtime::ErrorKind::UnexpectedEof, "end of stream"));
    }
    into = into.subspan(*n);
  }
  co_return tl::expected<void, IoError>{};
}

Task<tl::expected<void, IoError>> write_all(ApiConnection& connection,
                                            std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await connection.write(bytes);
    if (!n) {
      co_return tl::unexpected(n.error());
    }
    // A write that takes nothing would repeat forever, so it is turned into an error.
    if (*n == 0) {
      co_return tl::unexpected(
          IoError::other(runtime::ErrorKind::Other, "write accepted no bytes"));
    }
    bytes = bytes.subspan(*n);
  }
  co_return tl::expected<void, IoError>{};
}

void sort_by_timestamp(std::vector<LogEntry>& entries, bool newest_first) {
  if (newest_first) {
    // Both directions sort stably, so entries with equal timestamps stay in the order in which the
    // sinks gave them. Sorting upwards and then reversing would turn those ties around.
    std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
      return a.timestamp > b.timestamp;
    });
  } else {
    std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
      return a.timestamp < b.timestamp;
    });
  }
}

// --- Unix stream sockets -------------------------------------------------------------------

// After running out of descriptors or kernel memory, the listening socket stays readable while
// every accept fails at once; retrying straight away would spin the event loop until a
// descriptor is freed, so the listener waits this long before it reports such a failure.
constexpr auto RESOURCE_EXHAUSTED_PAUSE = std::chrono::milliseconds(100);

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  // Error numbers have a meaning only within their category; the same value from another one must
  // not be read as an errno.
  if (ec.category() != boost::system::system_category()) {
    return false;
  }
  const int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

Task<tl::expected<std::unique_ptr<ApiConnection>, IoError>> UnixApiListener::accept() {
  // as_tuple returns the error code as a value in place of an exception, so its cause can be
  // examined here.
  auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
  if (ec) {
    if (is_resource_exhaustion(ec)) {
      boost::asio::steady_timer pause(acceptor_.get_executor(), RESOURCE_EXHAUSTED_PAUSE);
      // The result of the wait does not matter: the accept error is reported afterwards either
      // way.
      co_await pause.async_wait(as_tuple(use_awaitable));
    }
    co_return tl::unexpected(from_asio(ec));
  }
  co_return std::make_unique<UnixApiConnection>(std::move(socket));
}

Task<tl::expected<std::size_t, IoError>> UnixApiConnection::read(std::span<std::uint8_t> into) {
  auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                  as_tuple(use_awaitable));
  // Asio reports the end of the stream as an error, while this interface expresses it as 0 bytes,
  // which read_exactly relies on.
  if (ec == boost::asio::error::eof) {
    co_return std::size_t{0};
  }
  if (ec) {
    co_return tl::unexpected(from_asio(ec));
  }
  co_return n;
}

Task<tl::expected<std::size_t, IoError>> UnixApiConnection::write(
    std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await socket_.async_write_some(boost::asio::buffer(bytes.data(), bytes.size()),
                                                   as_tuple(use_awaitable));
  if (ec) {
    co_return tl::unexpected(from_asio(ec));
  }
  co_return n;
}

Task<tl::expected<void, IoError>> UnixApiConnection::shutdown() {
  boost::system::error_code ec;
  // Only the sending side is shut: the peer sees the end of the stream, and its remaining bytes
  // can still be read.
  socket_.shutdown(StreamSocket::shutdown_send, ec);
  if (ec) {
    co_return tl::unexpected(from_asio(ec));
  }
  co_return tl::expected<void, IoError>{};
}

Task<tl::expected<std::size_t, IoError>> UnixApiConnection::write_vectored(
    std::span<const std::span<const std::uint8_t>> runs) {
  // The list stays in the coroutine until the write completes, but it only points at the caller's
  // bytes, which must live as long. The count returned may end in the middle of a run.
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(runs.size());
  for (const auto& run : runs) {
    buffers.emplace_back(run.data(), run.size());
  }
  auto [ec, n] = co_await socket_.async_write_some(buffers, as_tuple(use_awaitable));
  if (ec) {
    co_return tl::unexpected(from_asio(ec));
  }
  co_return n;
}

std::optional<ucred> UnixApiConnection::peer_credentials() {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel supplies these values as they were when the connection was made, so the peer cannot
  // choose them in its messages. A failure or an unexpected size counts as unknown.
  if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials;
}

std::optional<std::uint32_t> UnixApiConnection::peer_uid() {
  auto credentials = peer_credentials();
  if (!credentials) return std::nullopt;
  return credentials->uid;
}

std::optional<std::uint32_t> UnixApiConnection::peer_gid() {
  auto credentials = peer_credentials();
  if (!credentials) return std::nullopt;
  return credentials->gid;
}

std::optional<std::int32_t> UnixApiConnection::peer_pid() {
  auto credentials = peer_credentials();
  if (!credentials) return std::nullopt;
  return credentials->pid;
}

IoError from_asio(const boost::system::error_code& ec) {
  // System errors keep their number; errors from other categories, such as Asio's own, have no
  // errno and keep just their text.
  if (ec.category() == boost::system::system_category()) {
    return IoError::os(ec.value());
  }
  return IoError::other(runtime::ErrorKind::Other, ec.message());
}

// --- Addresses and binding -----------------------------------------------------------------

tl::expected<std::string_view, IoError> socket_path_of(std::string_view address) {
  if (address.starts_with(UNIX_SCHEME)) {
    // The result is a view into the caller's address, which must outlive it.
    return address.substr(UNIX_SCHEME.size());
  }
  return tl::unexpected(IoError::other(runtime::ErrorKind::InvalidInput,
                                       std::string(address.substr(0, address.find(':')))));
}

struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The address is checked whole before anything at the path is touched: a path holding a zero
// byte must not make us remove the socket at its prefix.
tl::expected<UnixAddress, IoError> unix_address(std::string_view path) {
  UnixAddress result;
  result.address.sun_family = AF_UNIX;
  constexpr std::size_t capacity = sizeof result.address.sun_path;
  // On Linux a leading zero byte marks an abstract name, which has no file behind it and may
  // contain further zero bytes.
  const bool abstract = !path.empty() && path.front() == '\0';
  // Refusing an empty path here is also what allows bind_and_listen to look at its first byte.
  if (path.empty()) {
    return tl::unexpected(IoError::os(ENOENT));
  }
  if (!abstract && path.find('\0') != std::string_view::npos) {
    return tl::unexpected(IoError::os(EINVAL));
  }
  // A file path needs room for its terminating zero byte; an abstract name is counted exactly.
  if (abstract ? path.size() > capacity : path.size() >= capacity) {
    return tl::unexpected(IoError::os(ENAMETOOLONG));
  }
  std::memcpy(result.address.sun_path, path.data(), path.size());
  // The length covers the header, the path and, for a file, its zero byte: with sun_path at offset
  // 2, "/run/a" gives 2 + 6 + 1 = 9. For an abstract name extra bytes would become part of the
  // name.
  result.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  return result;
}

void remove_stale_socket(std::string_view path) {
  // A view need not end with a zero byte, which lstat and unlink require, hence the copy.
  const std::string file(path);
  struct stat status {};
  // lstat does not follow symbolic links, so a link to a socket is left alone, as is any other
  // kind of file; bind then fails because the path is taken.
  if (::lstat(file.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
    ::unlink(file.c_str());  // whatever the outcome, bind says what is wrong
  }
}

tl::expected<runtime::OwnedFd, IoError> bind_and_listen(std::string_view path) {
  // This has to come first: once the old socket file is removed, a bad address could no longer be
  // refused without side effects.
  auto address = unix_address(path);
  if (!address) {
    return tl::unexpected(address.error());
  }
  // An abstract name has no file to clear away.
  if (path.front() != '\0') {
    remove_stale_socket(path);
  }
  runtime::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return tl::unexpected(IoError::os(errno));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) !=
          0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    // errno is read before `fd` goes out of scope, since closing the descriptor could change it.
    return tl::unexpected(IoError::os(errno));
  }
  return fd;
}

}  // namespace

}  // namespace varuzova::api
