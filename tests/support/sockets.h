/*
 * Builds socket addresses for the tests and finds them a free loopback port.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace test_support {

inline sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Zero initialisation supplies the terminating zero for a shorter path, and the minimum keeps
  // the copy inside the array.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path));
  return address;
}

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback port of the given socket type that was free a moment ago.
inline std::uint16_t free_port(int type) {
  const int probe = ::socket(AF_INET, type, 0);
  // Binding to port 0 lets the kernel choose; getsockname then tells which port it was, and
  // closing the probe frees it.
  sockaddr_in address = loopback(0);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  return ntohs(address.sin_port);
}

}  // namespace test_support
