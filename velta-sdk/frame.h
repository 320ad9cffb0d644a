#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tl/expected.hpp>

#include "runtime/io_error.h"

namespace velta {

// Every supervisor frame starts with its body's length: unsigned 64-bit, little-endian.
inline constexpr std::size_t FRAME_LENGTH_SIZE = 8;
using FrameLength = std::array<unsigned char, FRAME_LENGTH_SIZE>;

FrameLength encode_frame_length(std::uint64_t n);
std::uint64_t decode_frame_length(const FrameLength& bytes);

struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The address of a unix socket path; a leading 0 byte names an abstract socket, which may fill
// the whole of sun_path. Refuses what cannot be an address, with the texts a caller shows.
tl::expected<UnixAddress, runtime::IoError> unix_address(std::string_view path);

}  // namespace velta
