#include "velta-sdk/frame.h"

#include <cstring>
#include <string>

namespace velta {

namespace {

using runtime::ErrorKind;
using runtime::IoError;

constexpr std::string_view ABSTRACT_NAME_TOO_LONG =
    "abstract socket name must be shorter than SUN_LEN";
constexpr std::string_view INTERIOR_NUL = "paths must not contain interior null bytes";
constexpr std::string_view PATH_TOO_LONG = "path must be shorter than SUN_LEN";

}  // namespace

FrameLength encode_frame_length(std::uint64_t n) {
  FrameLength bytes{};
  for (std::size_t i = 0; i < FRAME_LENGTH_SIZE; ++i) {
    bytes[i] = static_cast<unsigned char>(n >> (8 * i));
  }
  return bytes;
}

std::uint64_t decode_frame_length(const FrameLength& bytes) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < FRAME_LENGTH_SIZE; ++i) {
    n |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  }
  return n;
}

tl::expected<UnixAddress, IoError> unix_address(std::string_view path) {
  UnixAddress result;
  result.address.sun_family = AF_UNIX;
  constexpr std::size_t capacity = sizeof result.address.sun_path;
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  if (!path.empty() && path.front() == '\0') {
    // An abstract name fills sun_path without a terminator, so it may use all of it.
    if (path.size() > capacity) {
      return tl::unexpected(
          IoError::other(ErrorKind::InvalidInput, std::string(ABSTRACT_NAME_TOO_LONG)));
    }
    std::memcpy(result.address.sun_path, path.data(), path.size());
    result.length = static_cast<socklen_t>(offset + path.size());
    return result;
  }
  if (path.find('\0') != std::string_view::npos) {
    return tl::unexpected(IoError::other(ErrorKind::InvalidInput, std::string(INTERIOR_NUL)));
  }
  if (path.size() >= capacity) {
    return tl::unexpected(IoError::other(ErrorKind::InvalidInput, std::string(PATH_TOO_LONG)));
  }
  std::memcpy(result.address.sun_path, path.data(), path.size());
  // An empty path gives an address of the family alone, which the system refuses to connect to.
  result.length = static_cast<socklen_t>(path.empty() ? offset : offset + path.size() + 1);
  return result;
}

}  // namespace velta
