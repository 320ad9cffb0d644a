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

// Both run until SIGINT; their first caught SIGINT handler is the driver's sign that they are ready.
int run_text_floor(Transport transport, const Endpoint& endpoint, const std::string& out_path);
int run_sqlite_floor(const Endpoint& endpoint, const std::string& db_path);

}  // namespace load
