#include "varuzova/source/syslog.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/clock.h"
#include "varuzova/source/syslog_parser.h"

namespace varuzova {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using UnixDatagram = asio::local::datagram_protocol;
using UnixStream = asio::local::stream_protocol;
using runtime::ErrorKind;

constexpr std::string_view TRANSPORT_SEPARATOR = "://";
// Messages with a "{}" go through fill, which puts the offending value there; the rest are used
// without it.
constexpr std::string_view INVALID_LISTEN_ADDR = "invalid syslog listen address `{}`";
constexpr std::string_view UNSUPPORTED_TRANSPORT = "unsupported syslog transport `{}`";
constexpr std::string_view INVALID_SOCKET_ADDR = "invalid socket address";
constexpr std::string_view INVALID_PORT = "invalid port value";
constexpr std::string_view LOOKUP_FAILED = "failed to lookup address information: ";
constexpr std::string_view NO_RESOLVED_ADDRESS = "could not resolve to any address";
constexpr std::string_view NUL_IN_NAME = "file name contained an unexpected NUL byte";
constexpr std::string_view NOT_A_SOCKET = "path `{}` exists and is not a socket";
constexpr std::string_view PATH_TOO_LONG = "path must be shorter than SUN_LEN";

// sun_path holds 108 bytes, one of them the terminating NUL.
constexpr std::size_t MAX_UNIX_PATH = 107;

// Datagrams a listener takes in one receive, and one after another before it lets the other
// tasks run.
constexpr std::size_t DATAGRAM_TURN = 64;

// The datagrams of one receive, each in a buffer of its own of SYSLOG_BUFFER_SIZE bytes, taken
// with one recvmmsg(2). The system cuts a longer datagram to its buffer and drops the rest, as a
// plain receive would. The buffers are allocated once, for the listener's life; a page of them is
// only touched once a datagram lands in it.
class DatagramBatch {
 public:
  DatagramBatch()
      : buffers_(std::make_unique_for_overwrite<char[]>(DATAGRAM_TURN * SYSLOG_BUFFER_SIZE)) {
    for (std::size_t i = 0; i < DATAGRAM_TURN; ++i) {
      slots_[i] = {buffers_.get() + i * SYSLOG_BUFFER_SIZE, SYSLOG_BUFFER_SIZE};
      headers_[i].msg_hdr.msg_iov = &slots_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Takes what is queued, up to DATAGRAM_TURN datagrams, without waiting: how many it took, or
  // -1 with errno set (EAGAIN once nothing is queued).
  int receive(int fd) {
    return ::recvmmsg(fd, headers_.data(), DATAGRAM_TURN, MSG_DONTWAIT, nullptr);
  }

  // Datagram `i` of the last receive, as much of it as its buffer holds.
  std::string_view datagram(std::size_t i) const {
    return {static_cast<const char*>(slots_[i].iov_base), headers_[i].msg_len};
  }

 private:
  std::unique_ptr<char[]> buffers_;
  std::array<iovec, DATAGRAM_TURN> slots_{};
  std::array<mmsghdr, DATAGRAM_TURN> headers_{};
};

// Holds no protocol, so one resolver result serves both bind_udp and bind_tcp, which build their
// own endpoint from it. The port is in host byte order.
struct SocketAddr {
  asio::ip::address ip;
  std::uint16_t port = 0;
};

IoError invalid_input(std::string message);
std::string fill(std::string_view pattern, std::string_view value);

// The strings are taken by reference and not copied into the coroutine's frame, so the caller must
// keep them alive until the task has finished. start_syslog_source does so by awaiting it with
// both strings as locals.
Task<tl::expected<void, IoError>> start_listener(const std::string& transport,
                                                 const std::string& address, EntrySender sender);

}  // namespace

Task<tl::expected<std::shared_ptr<SyslogSource>, IoError>> start_syslog_source(
    std::string listen_addr) {
  auto [sender, source] = new_source_channel();
  const std::size_t separator = listen_addr.find(TRANSPORT_SEPARATOR);
  if (separator == std::string::npos) {
    co_return tl::unexpected(invalid_input(fill(INVALID_LISTEN_ADDR, listen_addr)));
  }
  const std::string transport = listen_addr.substr(0, separator);
  const std::string address = listen_addr.substr(separator + TRANSPORT_SEPARATOR.size());
  auto listening = co_await start_listener(transport, address, std::move(sender));
  if (!listening) {
    co_return tl::unexpected(std::move(listening.error()));
  }
  // A structured binding is not moved from implicitly on return, hence the explicit move.
  co_return std::move(source);
}

// Binding a unix socket fails while its path exists, even when the process that made it is gone,
// so the old file has to go first.
tl::expected<void, IoError> remove_stale_socket(const std::string& path) {
  // c_str() ends at the first NUL, so without this check lstat and unlink could act on a
  // different, shorter path.
  if (path.find('\0') != std::string::npos) {
    return tl::unexpected(invalid_input(std::string(NUL_IN_NAME)));
  }
  struct stat status {};
  // lstat looks at the path itself: a symbolic link is judged as a link, not by its target, and is
  // refused below even if it leads to a socket. A missing path is success, as there is nothing to
  // remove.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return tl::unexpected(IoError::os(errno));
  }
  if (!S_ISSOCK(status.st_mode)) {
    return tl::unexpected(IoError::other(ErrorKind::AddrInUse, fill(NOT_A_SOCKET, path)));
  }
  if (::unlink(path.c_str()) != 0) {
    return tl::unexpected(IoError::os(errno));
  }
  return {};
}

template <class DatagramSocket>
Task<void> receive_syslog_datagrams(DatagramSocket socket, EntrySender sender) {
  // Datagrams already waiting are taken a batch per system call, without a trip through the loop
  // each; the task waits for the socket only once none is left or the receive fails, and lets the
  // other tasks run after every DATAGRAM_TURN datagrams, so that a flood of them cannot hold the
  // loop.
  DatagramBatch batch;
  std::vector<LogEntry> entries;
  entries.reserve(DATAGRAM_TURN);
  std::size_t turn = 0;
  for (;;) {
    if (turn >= DATAGRAM_TURN) {
      turn = 0;
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
    const int received = batch.receive(socket.native_handle());
    if (received < 0) {
      turn = 0;
      co_await socket.async_wait(DatagramSocket::wait_read, asio::as_tuple(asio::use_awaitable));
      continue;
    }
    turn += static_cast<std::size_t>(received);
    // Each entry gets the time its datagram was taken, even when the channel then keeps it back.
    for (int i = 0; i < received; ++i) {
      const std::string_view datagram = batch.datagram(static_cast<std::size_t>(i));
      if (datagram.empty()) {
        continue;
      }
      if (auto entry = parse_syslog_message(datagram, runtime::now_millis())) {
        entries.push_back(std::move(*entry));
      }
    }
    // While the channel is full nothing more is received: the datagrams wait in the socket.
    for (LogEntry& entry : entries) {
      if (!sender.try_send(entry)) {
        turn = 0;
        if (!co_await sender.send(std::move(entry))) {
          co_return;
        }
      }
    }
    entries.clear();
  }
}

template <class Acceptor>
Task<void> accept_syslog_streams(Acceptor acceptor, EntrySender sender) {
  for (;;) {
    auto [error, stream] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Running out of descriptors, say, passes; the next accept may well succeed.
    if (error) {
      continue;
    }
    // The sender is copied because the loop needs it again for the next connection. Spawning
    // instead of awaiting keeps a slow peer from holding up further accepts.
    runtime::spawn(read_syslog_stream(std::move(stream), sender));
  }
}

template <class Stream>
Task<void> read_syslog_stream(Stream stream, EntrySender sender) {
  std::array<char, SYSLOG_BUFFER_SIZE> buffer{};
  SyslogLineFramer framer;
  for (;;) {
    auto [error, size] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error || size == 0) {
      break;
    }
    framer.append({buffer.data(), size});
    while (auto line = framer.next_line()) {
      auto entry = parse_syslog_message(*line, runtime::now_millis());
      // While the channel is full this connection is not read: the peer is held back by the
      // transport, and other connections go on.
      if (entry && !sender.try_send(*entry) && !co_await sender.send(std::move(*entry))) {
        co_return;
      }
    }
    framer.end_of_read();
  }
  // A peer that closes without a final line feed still gets its last line delivered.
  if (const std::string_view tail = framer.tail(); !tail.empty()) {
    if (auto entry = parse_syslog_message(tail, runtime::now_millis())) {
      co_await sender.send(std::move(*entry));
    }
  }
}

SyslogLineFramer::SyslogLineFramer() { pending_.reserve(SYSLOG_BUFFER_SIZE); }

void SyslogLineFramer::append(std::string_view bytes) { pending_.append(bytes); }

// With "ab\ncd" pending, the first call finds the line feed at 2, sets start_ to 3 and returns
// "ab"; the second finds none, and end_of_read leaves "cd" for the next read to complete. An empty
// line comes back as an empty view, not as nullopt, so the caller's loop goes on past it. A
// carriage return stays in the line and is stripped by the parser.
std::optional<std::string_view> SyslogLineFramer::next_line() {
  const std::string_view rest = std::string_view(pending_).substr(start_);
  const std::size_t line_feed = rest.find('\n');
  if (line_feed == std::string_view::npos) {
    return std::nullopt;
  }
  // Lines are only marked as taken here; the bytes move once per read, in end_of_read, so a read
  // full of short lines costs no more than one pass over it.
  start_ += line_feed + 1;
  return rest.substr(0, line_feed);
}

// The limit applies to what is left after the complete lines are gone: 8192 pending bytes stay,
// 8193 are dropped. As reads add at most 8192 bytes, the buffer never holds more than 16384 in
// read_syslog_stream. A line can thus be delivered although it is longer than the limit, if its
// line feed comes in the read that takes it past 8192.
void SyslogLineFramer::end_of_read() {
  pending_.erase(0, start_);
  start_ = 0;
  if (pending_.size() > SYSLOG_BUFFER_SIZE) {
    pending_.clear();
  }
}

std::string_view SyslogLineFramer::tail() const {
  return std::string_view(pending_).substr(start_);
}

// The template bodies are in this file alone, and the header declares these instantiations extern.
// Another socket type needs a line in both places, or callers elsewhere fail to link.
template Task<void> receive_syslog_datagrams(udp::socket, EntrySender);
template Task<void> receive_syslog_datagrams(UnixDatagram::socket, EntrySender);
template Task<void> accept_syslog_streams(tcp::acceptor, EntrySender);
template Task<void> accept_syslog_streams(UnixStream::acceptor, EntrySender);
template Task<void> read_syslog_stream(tcp::socket, EntrySender);
template Task<void> read_syslog_stream(UnixStream::socket, EntrySender);

namespace {

template <class T>
using Bound = tl::expected<T, IoError>;

Task<Bound<std::vector<SocketAddr>>> resolve_socket_addrs(const std::string& address);
std::optional<SocketAddr> parse_literal_socket_addr(std::string_view text);
std::optional<std::uint16_t> parse_port(std::string_view text);
Bound<std::vector<SocketAddr>> lookup_host(const std::string& host, std::uint16_t port);
Bound<udp::socket> bind_udp(const SocketAddr& addr);
Bound<tcp::acceptor> bind_tcp(const SocketAddr& addr);
Bound<UnixDatagram::socket> bind_unix_datagram(const std::string& path);
Bound<UnixStream::acceptor> bind_unix_stream(const std::string& path);
IoError io_error_of(const boost::system::error_code& error);

// The listener task of each kind of bound socket.
Task<void> listener_task(udp::socket socket, EntrySender sender) {
  return receive_syslog_datagrams(std::move(socket), std::move(sender));
}
Task<void> listener_task(UnixDatagram::socket socket, EntrySender sender) {
  return receive_syslog_datagrams(std::move(socket), std::move(sender));
}
Task<void> listener_task(tcp::acceptor acceptor, EntrySender sender) {
  return accept_syslog_streams(std::move(acceptor), std::move(sender));
}
Task<void> listener_task(UnixStream::acceptor acceptor, EntrySender sender) {
  return accept_syslog_streams(std::move(acceptor), std::move(sender));
}

// The socket's type selects the listener_task overload, so one template serves all four kinds. A
// failed bind passes its error on before anything is spawned.
template <class Socket>
tl::expected<void, IoError> spawn_listener(Bound<Socket> bound, EntrySender sender) {
  if (!bound) {
    return tl::unexpected(std::move(bound.error()));
  }
  runtime::spawn(listener_task(std::move(*bound), std::move(sender)));
  return {};
}

// One socket per source: the first address that binds wins, and the last failure is the one
// reported when none does.
template <class Bind>
auto bind_first(const std::vector<SocketAddr>& addrs, Bind bind) -> decltype(bind(addrs.front())) {
  // Returning early here also guarantees that the loop below runs at least once, so `last` holds a
  // real failure by the time it is returned.
  if (addrs.empty()) {
    return tl::unexpected(invalid_input(std::string(NO_RESOLVED_ADDRESS)));
  }
  IoError last;
  for (const SocketAddr& addr : addrs) {
    auto bound = bind(addr);
    if (bound) {
      return bound;
    }
    last = std::move(bound.error());
  }
  return tl::unexpected(std::move(last));
}

// The return type is whatever `bind` returns for an address; the SocketAddr{} inside decltype is
// never evaluated.
template <class Bind>
Task<decltype(std::declval<Bind>()(SocketAddr{}))> bind_network(const std::string& address,
                                                                Bind bind) {
  auto addrs = co_await resolve_socket_addrs(address);
  if (!addrs) {
    co_return tl::unexpected(std::move(addrs.error()));
  }
  co_return bind_first(*addrs, bind);
}

template <class Bind>
auto bind_unix(const std::string& path, Bind bind) -> decltype(bind(path)) {
  // This must come before bind. An empty path gets through it, since lstat reports ENOENT, and
  // therefore has its own check below.
  if (auto removed = remove_stale_socket(path); !removed) {
    return tl::unexpected(std::move(removed.error()));
  }
  // The endpoint constructors in the bind functions throw on a longer path; checking here keeps it
  // an ordinary error. 107 bytes pass, 108 do not.
  if (path.size() > MAX_UNIX_PATH) {
    return tl::unexpected(invalid_input(std::string(PATH_TOO_LONG)));
  }
  // An empty name would make the system pick an abstract address that nobody could send to.
  if (path.empty()) {
    return tl::unexpected(IoError::os(ENOENT));
  }
  return bind(path);
}

// Names are matched exactly, so "UDP" is unsupported. "unix" means the same as "unixgram"; stream
// sockets have to be asked for as "unixstream".
Task<tl::expected<void, IoError>> start_listener(const std::string& transport,
                                                 const std::string& address, EntrySender sender) {
  if (transport == "udp") {
    auto bound = co_await bind_network(address, bind_udp);
    co_return spawn_listener(std::move(bound), std::move(sender));
  }
  if (transport == "tcp") {
    auto bound = co_await bind_network(address, bind_tcp);
    co_return spawn_listener(std::move(bound), std::move(sender));
  }
  if (transport == "unix" || transport == "unixgram") {
    co_return spawn_listener(bind_unix(address, bind_unix_datagram), std::move(sender));
  }
  if (transport == "unixstream") {
    co_return spawn_listener(bind_unix(address, bind_unix_stream), std::move(sender));
  }
  co_return tl::unexpected(invalid_input(fill(UNSUPPORTED_TRANSPORT, transport)));
}

// A literal address binds as it is; anything else is "host:port" and goes to the resolver, on
// the blocking pool, since a look-up may wait on the network.
Task<Bound<std::vector<SocketAddr>>> resolve_socket_addrs(const std::string& address) {
  if (auto literal = parse_literal_socket_addr(address)) {
    co_return std::vector<SocketAddr>{*literal};
  }
  // The last colon splits, so "::1:514" without brackets becomes host "::1" and port 514.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    co_return tl::unexpected(invalid_input(std::string(INVALID_SOCKET_ADDR)));
  }
  const auto port = parse_port(std::string_view(address).substr(colon + 1));
  if (!port) {
    co_return tl::unexpected(invalid_input(std::string(INVALID_PORT)));
  }
  std::string host = address.substr(0, colon);
  // The closure owns its host and port, so the blocking job does not rely on this coroutine's
  // locals.
  auto looked_up = co_await runtime::run_blocking(
      [host = std::move(host), port = *port] { return lookup_host(host, port); });
  if (!looked_up) {
    co_return tl::unexpected(std::move(looked_up.error()));
  }
  co_return std::move(*looked_up);
}

// "192.0.2.1:514" or "[2001:db8::1]:514", nothing else.
std::optional<SocketAddr> parse_literal_socket_addr(std::string_view text) {
  // No match is a normal outcome that sends the caller on to the host name path, so the error_code
  // overloads are used instead of the throwing ones.
  boost::system::error_code error;
  if (text.starts_with('[')) {
    // In "[2001:db8::1]:514" the "]:" is at 12: the address is the 11 bytes from 1, the port
    // starts at 14.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const auto ip = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), error);
    const auto port = parse_port(text.substr(close + 2));
    if (error || !port) {
      return std::nullopt;
    }
    return SocketAddr{ip, *port};
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), error);
  const auto port = parse_port(text.substr(colon + 1));
  if (error || !port) {
    return std::nullopt;
  }
  return SocketAddr{ip, *port};
}

// Accepts decimal digits alone, so a sign or a space is refused. Leading zeros are harmless:
// "00514" is 514. Port 0 passes, and the system then picks a free port at bind.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value is at most 65535 before the next step and 655359
    // after it, which 32 bits hold however long the text is.
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// Runs on the blocking pool. The resolver's order is kept; each address gets the given port.
Bound<std::vector<SocketAddr>> lookup_host(const std::string& host, std::uint16_t port) {
  // The resolver takes a C string: a NUL would silently cut the name short.
  if (host.find('\0') != std::string::npos) {
    return tl::unexpected(invalid_input(std::string(NUL_IN_NAME)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // EAI_SYSTEM means the real reason is in errno, which has to be read before another call changes
  // it. The other codes are the resolver's own and need gai_strerror.
  if (status == EAI_SYSTEM) {
    return tl::unexpected(IoError::os(errno));
  }
  if (status != 0) {
    return tl::unexpected(IoError::other(ErrorKind::Uncategorized,
                                         std::string(LOOKUP_FAILED) + ::gai_strerror(status)));
  }
  // From here on the list has to be freed; the failed look-ups above returned without one. Entries
  // of other families are skipped, and if nothing remains bind_first reports it.
  std::vector<SocketAddr> addrs;
  for (const addrinfo* info = found; info != nullptr; info = info->ai_next) {
    if (info->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(info->ai_addr);
      // The socket structure holds the address in network byte order, while address_v4 takes a
      // number in host order.
      addrs.push_back({asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)), port});
    } else if (info->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(info->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      // Both sides keep IPv6 bytes in network order, so they are copied unchanged. The scope id
      // goes along because a link-local address cannot be bound without its interface.
      std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
      addrs.push_back({asio::ip::address_v6(bytes, v6->sin6_scope_id), port});
    }
  }
  ::freeaddrinfo(found);
  return addrs;
}

runtime::Executor loop_executor() { return runtime::Runtime::current().executor(); }

Bound<udp::socket> bind_udp(const SocketAddr& addr) {
  const udp::endpoint endpoint(addr.ip, addr.port);
  udp::socket socket(loop_executor());
  boost::system::error_code error;
  socket.open(endpoint.protocol(), error);
  // Steps run only while `error` is clear, so the first failure is the one reported; returning
  // then destroys the socket, which closes it. The other bind functions work the same way.
  if (!error) socket.bind(endpoint, error);
  if (error) {
    return tl::unexpected(io_error_of(error));
  }
  return socket;
}

Bound<tcp::acceptor> bind_tcp(const SocketAddr& addr) {
  const tcp::endpoint endpoint(addr.ip, addr.port);
  tcp::acceptor acceptor(loop_executor());
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // Has to be set before bind to take effect. Without it a restart could fail with "address in
  // use" while old connections on the port linger in TIME_WAIT.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(SYSLOG_TCP_BACKLOG, error);
  if (error) {
    return tl::unexpected(io_error_of(error));
  }
  return acceptor;
}

// The socket file gets the permissions a new socket gets under the process's file-creation mask.
Bound<UnixDatagram::socket> bind_unix_datagram(const std::string& path) {
  const UnixDatagram::endpoint endpoint(path);
  UnixDatagram::socket socket(loop_executor());
  boost::system::error_code error;
  socket.open(endpoint.protocol(), error);
  if (!error) socket.bind(endpoint, error);
  if (error) {
    return tl::unexpected(io_error_of(error));
  }
  return socket;
}

// reuse_address would not help with a leftover socket file; bind_unix has removed that before
// calling this.
Bound<UnixStream::acceptor> bind_unix_stream(const std::string& path) {
  const UnixStream::endpoint endpoint(path);
  UnixStream::acceptor acceptor(loop_executor());
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(UnixStream::acceptor::max_listen_connections, error);
  if (error) {
    return tl::unexpected(io_error_of(error));
  }
  return acceptor;
}

IoError io_error_of(const boost::system::error_code& error) {
  // Only these categories carry errno values. Asio's own codes overlap with them: its eof is 2,
  // which would read as ENOENT, so other categories keep their text instead of the number.
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return IoError::os(error.value());
  }
  return IoError::other(ErrorKind::Other, error.message());
}

IoError invalid_input(std::string message) {
  return IoError::other(ErrorKind::InvalidInput, std::move(message));
}

// The pattern's one "{}" replaced by the value.
std::string fill(std::string_view pattern, std::string_view value) {
  // The pattern must contain "{}", as the constants passed here do. Only the pattern is searched,
  // so braces within the value stay as they are.
  const std::size_t slot = pattern.find("{}");
  std::string text(pattern.substr(0, slot));
  text.append(value).append(pattern.substr(slot + 2));
  return text;
}

}  // namespace

}  // namespace varuzova
