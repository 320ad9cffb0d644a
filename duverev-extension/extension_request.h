#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "velta-sdk/cbor.h"

namespace duverev {

inline constexpr std::uint64_t METHOD_CALL_CLASS = 1;

// One frame the supervisor sends on the extension connection.
struct ExtensionRequest {
  std::uint64_t id = 0;
  std::uint8_t request_class = 0;  // 1: `data` holds a method call
  std::string data;                 // class 1: the encoded item, tags and all; else empty
};

// Reads a request from a frame body (the first complete item): tags before the map skipped,
// definite or indefinite map, keys text or byte strings of definite length up to 4096 bytes,
// unknown keys skipped, "id", "class" and "data" each required once, nesting up to 256 levels.
// Values other than "id" and "class" are checked only for their structure, never for what their
// texts hold; the data of a class other than 1 is dropped unread.
tl::expected<ExtensionRequest, std::string> decode_extension_request(std::string_view body);

// The data of a reply to a class other than 1: an empty map.
inline constexpr std::string_view EMPTY_REPLY_DATA = "\xA0";

// The reply body: {"id", "data"} in that order, `data` one encoded item.
void encode_extension_reply(std::uint64_t id, std::string_view data, std::string& out);
std::string encode_extension_reply(std::uint64_t id, std::string_view data);

}  // namespace duverev
