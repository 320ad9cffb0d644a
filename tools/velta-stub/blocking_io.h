#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/fd.h"

// Blocking socket helpers for the stand-in supervisor and for tests that play a peer by hand.
namespace velta_stub {

using Timeout = std::chrono::milliseconds;

// A unix stream socket listening at `path` (a leading 0 byte names an abstract socket). A socket
// file already at the path is replaced; any other file stays and the bind fails. On failure the
// descriptor is invalid and `error` holds the reason.
runtime::OwnedFd listen_unix(const std::string& path, std::string& error);

// Accepts one connection, waiting at most `timeout`; invalid on timeout or failure.
runtime::OwnedFd accept_within(int listener, Timeout timeout);

// Waits until fd is readable (or has hung up); false when `stop` becomes readable first.
bool wait_readable(int fd, int stop);

// Reads exactly `n` bytes into `out` (replacing its content). Waits as long as it takes, unless
// `stop` (a descriptor, or -1) becomes readable first. False at the end of the stream, on a
// failure or on stop.
bool read_exact(int fd, std::string& out, std::size_t n, int stop = -1);

// Reads until the peer ends the stream, waiting at most `timeout` for each piece.
std::string read_to_end(int fd, Timeout timeout);

// Writes every byte, waiting at most `timeout` for the peer to make room each time.
bool write_all(int fd, std::string_view bytes, Timeout timeout);

// The 8-byte little-endian length that starts a frame, and a whole frame.
std::string frame_length(std::uint64_t n);
std::string frame(std::string_view body);
std::uint64_t read_frame_length(std::string_view eight_bytes);

}  // namespace velta_stub
