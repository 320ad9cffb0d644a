#pragma once

#include <cstdint>
#include <string>

namespace load {

enum class Transport { UnixDatagram, UnixStream, Tcp, Udp };

// A unix socket path, or a loopback port when `port` is set.
struct Endpoint {
  std::string path;
  std::uint16_t port = 0;
};

// Each runs until SIGINT; its first caught SIGINT handler is the driver's sign that it is ready.
// `batches`: datagrams are taken with recvmmsg, up to 64 a call.
int run_text_floor(Transport transport, const Endpoint& endpoint, const std::string& out_path,
                   bool batches = false);
// Connects to the stand-in supervisor at `socket_path` as the daemon does, then serves "append".
int run_append_floor(const std::string& socket_path, const std::string& out_path);
int run_sqlite_floor(const Endpoint& endpoint, const std::string& db_path);

}  // namespace load
