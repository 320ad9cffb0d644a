#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "velta-sdk/cbor.h"

// A readable text form of CBOR values for the command-line stand-in, close to CBOR's diagnostic
// notation: null, true, 12, -3, 1.5, "text", h'00ff', [1, 2], {"key": 1}, 6(null).
namespace velta_stub {

std::string to_diag(const velta::cbor::Value& value);

// Reads one value in the same notation; anything after it is an error.
tl::expected<velta::cbor::Value, std::string> parse_diag(std::string_view text);

std::string to_hex(std::string_view bytes);
tl::expected<std::string, std::string> from_hex(std::string_view hex);

}  // namespace velta_stub
