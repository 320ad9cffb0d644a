#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "varuzova/hub.h"

namespace varuzova {

// Every receive buffer, every read buffer and the most a stream line may hold without its line
// feed after a read.
inline constexpr std::size_t SYSLOG_BUFFER_SIZE = 8192;
inline constexpr int SYSLOG_TCP_BACKLOG = 128;

// The receiving end of the source's channel behind its first-come-first-served mutex.
using SyslogSource = ChannelSource;

// Binds the one socket that `listen_addr` ("transport://address") names and spawns its listener
// task. On failure no socket stays open and no task runs.
Task<tl::expected<std::shared_ptr<SyslogSource>, IoError>> start_syslog_source(
    std::string listen_addr);

// Makes room for a unix socket at `path`: a socket left there is removed; anything else there is
// an error and stays untouched.
tl::expected<void, IoError> remove_stale_socket(const std::string& path);

// One message per datagram, for UDP and unix datagram sockets. Ends once the channel has closed.
template <class DatagramSocket>
Task<void> receive_syslog_datagrams(DatagramSocket socket, EntrySender sender);

// One `read_syslog_stream` per accepted connection, for TCP and unix stream listeners. Never ends
// on its own.
template <class Acceptor>
Task<void> accept_syslog_streams(Acceptor acceptor, EntrySender sender);

// One message per line of one connection. Ends with the connection, or once the channel has closed.
template <class Stream>
Task<void> read_syslog_stream(Stream stream, EntrySender sender);

// The framing of one stream connection: lines end at a line feed alone. Bytes that have gone
// past SYSLOG_BUFFER_SIZE without a line feed by the end of a read are thrown away, so an endless
// line costs a bounded buffer.
class SyslogLineFramer {
 public:
  SyslogLineFramer();

  // The bytes of one read.
  void append(std::string_view bytes);
  // The next complete line without its line feed; valid until the next call on the framer.
  std::optional<std::string_view> next_line();
  // Once no complete line is left: drops the pending bytes when there are more than the limit.
  void end_of_read();
  // At the end of the stream: whatever is pending, possibly empty.
  std::string_view tail() const;

 private:
  std::string pending_;
  std::size_t start_ = 0;  // bytes before it have been handed out as lines
};

extern template Task<void> receive_syslog_datagrams(boost::asio::ip::udp::socket, EntrySender);
extern template Task<void> receive_syslog_datagrams(boost::asio::local::datagram_protocol::socket,
                                                    EntrySender);
extern template Task<void> accept_syslog_streams(boost::asio::ip::tcp::acceptor, EntrySender);
extern template Task<void> accept_syslog_streams(boost::asio::local::stream_protocol::acceptor,
                                                 EntrySender);
extern template Task<void> read_syslog_stream(boost::asio::ip::tcp::socket, EntrySender);
extern template Task<void> read_syslog_stream(boost::asio::local::stream_protocol::socket,
                                              EntrySender);

}  // namespace varuzova
