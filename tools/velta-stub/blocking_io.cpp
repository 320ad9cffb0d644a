/*
 * Blocking helpers for stream sockets: they open a Unix listener, accept, and read or write whole
 * byte runs and length-prefixed frames. Reads, writes and accepts first wait in one poll loop,
 * then make a single socket call and repeat until done. Some waits also watch a second descriptor,
 * `stop`, which ends them early; passing -1 means there is none. Failure comes back as an invalid
 * descriptor, false or a shorter string, and only the listener supplies an error text.
 */
#include "tools/velta-stub/blocking_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "velta-sdk/frame.h"

namespace velta_stub {

namespace {

void remove_stale_socket(const std::string& path);
// Waits for `events` on fd; false on timeout, failure, or when `stop` is readable first.
bool wait_for(int fd, short events, int timeout_ms, int stop);

}  // namespace

runtime::OwnedFd listen_unix(const std::string& path, std::string& error) {
  auto address = velta::unix_address(path);
  if (!address) {
    error = address.error().message + ": " + path;
    return {};
  }
  runtime::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  // bind fails with EADDRINUSE while a socket file from an earlier run still occupies the path, so
  // it has to go first.
  remove_stale_socket(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    error = "cannot listen at " + path + ": " + std::strerror(errno);
    return {};
  }
  return fd;
}

bool wait_readable(int fd, int stop) { return wait_for(fd, POLLIN, -1, stop); }

runtime::OwnedFd accept_within(int listener, Timeout timeout) {
  if (!wait_for(listener, POLLIN, static_cast<int>(timeout.count()), -1)) {
    return {};
  }
  return runtime::OwnedFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// `out` is sized up front, so after a false return it still has n bytes, with zeros where nothing
// arrived. With n of 0 the descriptor is not touched and the result is true.
bool read_exact(int fd, std::string& out, std::size_t n, int stop) {
  out.assign(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    if (!wait_for(fd, POLLIN, -1, stop)) {
      return false;
    }
    const ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// End of stream, an error and a quiet spell of `timeout` all end the loop alike, and the caller
// gets what had arrived by then. Each piece starts a new wait.
std::string read_to_end(int fd, Timeout timeout) {
  std::string all;
  char piece[4096];
  while (wait_for(fd, POLLIN, static_cast<int>(timeout.count()), -1)) {
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    all.append(piece, static_cast<std::size_t>(got));
  }
  return all;
}

// False can follow a partial send, leaving the peer with only the first part of `bytes`.
bool write_all(int fd, std::string_view bytes, Timeout timeout) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, static_cast<int>(timeout.count()), -1)) {
      return false;
    }
    // MSG_NOSIGNAL: a peer that has gone must not end the process that plays the supervisor.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string frame_length(std::uint64_t n) {
  const velta::FrameLength bytes = velta::encode_frame_length(n);
  return std::string(bytes.begin(), bytes.end());
}

// The prefix counts the body alone: a 5-byte body is announced as 5.
std::string frame(std::string_view body) {
  std::string bytes = frame_length(body.size());
  bytes.append(body);
  return bytes;
}

std::uint64_t read_frame_length(std::string_view eight_bytes) {
  velta::FrameLength bytes{};
  // Input shorter than the prefix leaves the remaining bytes zero; anything longer is ignored.
  std::copy_n(eight_bytes.begin(), std::min(eight_bytes.size(), bytes.size()), bytes.begin());
  return velta::decode_frame_length(bytes);
}

namespace {

void remove_stale_socket(const std::string& path) {
  struct stat status {};
  // A leading NUL marks a Linux abstract address, which has no file. lstat does not follow links,
  // so a symlink or regular file stays in place and bind then reports it.
  if (!path.empty() && path.front() != '\0' && ::lstat(path.c_str(), &status) == 0 &&
      S_ISSOCK(status.st_mode)) {
    ::unlink(path.c_str());
  }
}

bool wait_for(int fd, short events, int timeout_ms, int stop) {
  pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, stop >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // `stop` wins even when `fd` is ready too, and a hang-up on it counts as well.
    if (ready <= 0 || (stop >= 0 && fds[1].revents != 0)) {
      return false;
    }
    // An error or hang-up is left for the following recv or send to report.
    return true;
  }
}

}  // namespace

}  // namespace velta_stub
