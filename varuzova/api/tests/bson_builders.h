/*
 * Builds the request bodies that tests feed to decode_request and hands back what was decoded. The
 * JSON helpers go from a params text through request_json and from_json to bytes, then unwrap the
 * decoded variant; the raw helpers nest element and document strings from the inside out, and
 * raw_request wraps the result. On both routes a body that does not pass has_outer_form is
 * reported as a test failure, so a badly built body is not mistaken for a refusal by the decoder.
 */
#pragma once

// Ways to write BSON in tests: extended JSON for the readable cases, raw bytes for what JSON
// cannot say (invalid UTF-8, malformed parts, nesting deeper than a JSON reader goes).

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varuzova/api/protocol.h"

namespace varuzova::api::testing {

// Which side of "method" the "params" element stands on.
enum class Path { Direct, Buffered };
inline const char* path_name(Path path) { return path == Path::Direct ? "direct" : "buffered"; }

// A parse failure is recorded on the running test and gives an empty vector; the test goes on, but
// it can no longer pass.
inline std::vector<std::uint8_t> from_json(std::string_view json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) {
    ADD_FAILURE() << "bad test JSON: " << error.message << "\n" << json;
    return {};
  }
  // The data belongs to doc, so it is copied before bson_destroy frees it.
  const std::uint8_t* data = bson_get_data(doc);
  std::vector<std::uint8_t> bytes(data, data + doc->len);
  bson_destroy(doc);
  return bytes;
}

inline std::string request_json(std::string_view method, std::string_view params, Path path) {
  const std::string method_element = "\"method\": \"" + std::string(method) + "\"";
  const std::string params_element = "\"params\": " + std::string(params);
  return path == Path::Direct ? "{" + method_element + ", " + params_element + "}"
                              : "{" + params_element + ", " + method_element + "}";
}

inline std::optional<Request> decode_json(std::string_view json) {
  const auto bytes = from_json(json);
  if (!has_outer_form(bytes)) {
    ADD_FAILURE() << "test JSON gave no document";
    return std::nullopt;
  }
  return decode_request(bytes);
}

// std::get throws if the request decoded to anything other than SearchEntries, so nullopt stands
// for a refusal or for JSON that has already failed the test.
inline std::optional<SearchCondition> search_json(std::string_view params, Path path) {
  auto request = decode_json(request_json(SEARCH_ENTRIES_METHOD, params, path));
  if (!request) return std::nullopt;
  return std::get<SearchEntries>(*request).condition;
}

inline std::optional<runtime::Uuid> read_json(std::string_view params, Path path) {
  auto request = decode_json(request_json(READ_ENTRY_METHOD, params, path));
  if (!request) return std::nullopt;
  return std::get<ReadEntry>(*request).uuid;
}

// ---- raw bytes ----

inline std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  // Lowest byte first, whatever the host's byte order: 300 gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

// One element: its type byte, its key and its value's bytes.
inline std::string element(std::uint8_t type, std::string_view key, std::string_view value) {
  std::string out(1, static_cast<char>(type));
  out += key;
  out += '\0';
  out += value;
  return out;
}

// The value of a document or array element (or a whole body).
inline std::string document(std::initializer_list<std::string> elements) {
  std::string inner;
  for (const auto& e : elements) inner += e;
  // The length counts its own four bytes and the closing zero, hence + 5: an empty document is 05
  // 00 00 00 00.
  return le32(static_cast<std::uint32_t>(inner.size() + 5)) + inner + '\0';
}

inline std::string string_value(std::string_view text) {
  // This length counts the closing zero but not its own four bytes: "x" has length 2 and takes 6
  // bytes.
  return le32(static_cast<std::uint32_t>(text.size() + 1)) + std::string(text) + '\0';
}
inline std::string int32_value(std::int32_t value) {
  return le32(static_cast<std::uint32_t>(value));
}
inline std::string binary_value(std::uint8_t subtype, std::string_view bytes) {
  // Here the length covers the payload alone; the subtype byte that follows it is not counted.
  return le32(static_cast<std::uint32_t>(bytes.size())) + static_cast<char>(subtype) +
         std::string(bytes);
}

constexpr std::uint8_t STRING = 0x02;
constexpr std::uint8_t DOCUMENT = 0x03;
constexpr std::uint8_t ARRAY = 0x04;
constexpr std::uint8_t BINARY = 0x05;
constexpr std::uint8_t BOOLEAN = 0x08;
constexpr std::uint8_t INT32 = 0x10;

// A request whose "params" element is given raw.
inline std::string raw_request(std::string_view method, std::uint8_t params_type,
                               std::string_view params_value, Path path) {
  const std::string m = element(STRING, "method", string_value(method));
  const std::string p = element(params_type, "params", params_value);
  return path == Path::Direct ? document({m, p}) : document({p, m});
}

// A condition document around a filter given raw.
inline std::string condition_with_filter(std::string_view filter_document) {
  // The value of "rev" is one zero byte. It is built with a count because a plain "\0" literal
  // would convert to an empty string_view and leave the element without its value.
  return document(
      {element(DOCUMENT, "filter", filter_document), element(BOOLEAN, "rev", std::string(1, '\0')),
       element(INT32, "from", int32_value(0)), element(INT32, "limit", int32_value(1))});
}

// The span borrows from raw, so the string must outlive it.
inline std::span<const std::uint8_t> bytes_of(const std::string& raw) {
  return {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
}

inline std::optional<Request> decode_raw(const std::string& raw) {
  if (!has_outer_form(bytes_of(raw))) {
    ADD_FAILURE() << "raw test body has no outer form";
    return std::nullopt;
  }
  return decode_request(bytes_of(raw));
}

}  // namespace varuzova::api::testing
