#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "velta-sdk/cbor.h"

namespace velta::testing {

// Bytes from hex digits; blanks between them are for reading only.
inline std::string hex(std::string_view digits) {
  std::string bytes;
  int high = -1;
  for (char c : digits) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      continue;
    }
    const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                   : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | nibble));
      high = -1;
    }
  }
  return bytes;
}

// A text or byte string head and payload, for strings too long to write out in hex.
inline std::string string_item(unsigned char major_bits, std::string_view payload) {
  std::string out;
  const std::size_t n = payload.size();
  if (n < 24) {
    out.push_back(static_cast<char>(major_bits | n));
  } else if (n <= 0xFF) {
    out += {static_cast<char>(major_bits | 24), static_cast<char>(n)};
  } else {
    out += {static_cast<char>(major_bits | 25), static_cast<char>(n >> 8), static_cast<char>(n)};
  }
  return out.append(payload);
}
inline std::string text_item(std::string_view text) { return string_item(0x60, text); }
inline std::string bytes_item(std::string_view bytes) { return string_item(0x40, bytes); }

// `depth` nested one-element arrays around `inner`.
inline std::string nested_arrays(std::size_t depth, std::string inner) {
  return std::string(depth, static_cast<char>(0x81)) + inner;
}

// The value of `nested_arrays`.
inline cbor::Value nested_value(std::size_t depth, cbor::Value inner) {
  for (std::size_t i = 0; i < depth; ++i) {
    inner = cbor::Value(cbor::Array{std::move(inner)});
  }
  return inner;
}

}  // namespace velta::testing
