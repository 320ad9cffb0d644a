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
  velta::cbor::Value data;          // tags kept
};

// Reads a request from a frame body (the first complete item): tags before the map skipped,
// definite or indefinite map, keys text or byte strings of definite length up to 4096 bytes,
// unknown keys skipped, "id", "class" and "data" each required once, nesting up to 256 levels.
tl::expected<ExtensionRequest, std::string> decode_extension_request(std::string_view body);

// The reply body: {"id", "data"} in that order.
std::string encode_extension_reply(std::uint64_t id, const velta::cbor::Value& data);

}  // namespace duverev
