// Request bodies of the query API, on both decoding paths.
//
// The input is tried twice: as a whole body, and as the value of "params" wrapped in an envelope
// whose shape the first byte chooses (which method, which side of "method", document or
// array), so that the condition decoders are reached without the envelope having to be found
// by chance.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "varuzova/api/protocol.h"

namespace {

using namespace varuzova;
using namespace varuzova::api;

std::size_t filter_depth(const SearchFilter& filter);

void check(std::span<const std::uint8_t> body) {
  if (!has_outer_form(body)) {
    return;
  }
  const auto request = decode_request(body);
  if (!request) {
    return;
  }
  // A decoded tree copies deeply and stays within the depth bound (params, the condition
  // document and the filter document make the first two levels).
  const Request copy = *request;
  if (!(copy == *request)) {
    __builtin_trap();
  }
  if (const auto* search = std::get_if<SearchEntries>(&*request)) {
    if (filter_depth(search->condition.filter) + 1 > MAX_PARAMS_DEPTH) {
      __builtin_trap();
    }
  }
}

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_key(std::vector<std::uint8_t>& out, std::uint8_t type, std::string_view key) {
  out.push_back(type);
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
}

std::vector<std::uint8_t> wrap(std::uint8_t shape, std::span<const std::uint8_t> params) {
  const bool params_first = shape & 1;
  const std::string_view method = shape & 2 ? READ_ENTRY_METHOD : SEARCH_ENTRIES_METHOD;
  const std::uint8_t type = shape & 4 ? 0x04 : 0x03;

  std::vector<std::uint8_t> method_element;
  append_key(method_element, 0x02, "method");
  append_le32(method_element, static_cast<std::uint32_t>(method.size() + 1));
  method_element.insert(method_element.end(), method.begin(), method.end());
  method_element.push_back(0);

  std::vector<std::uint8_t> params_element;
  append_key(params_element, type, "params");
  params_element.insert(params_element.end(), params.begin(), params.end());

  std::vector<std::uint8_t> body;
  append_le32(body, 0);
  const auto& first = params_first ? params_element : method_element;
  const auto& second = params_first ? method_element : params_element;
  body.insert(body.end(), first.begin(), first.end());
  body.insert(body.end(), second.begin(), second.end());
  body.push_back(0);
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(length >> (8 * i));
  return body;
}

// How many documents and arrays the filter took at least, from its own document down.
struct DepthOf {
  std::size_t operator()(const filter::All& all) const { return 2 + deepest(all.filters); }
  std::size_t operator()(const filter::Any& any) const { return 2 + deepest(any.filters); }
  std::size_t operator()(const filter::Not& inner) const { return 1 + filter_depth(*inner.filter); }
  std::size_t operator()(const filter::TimestampBetween&) const { return 2; }
  std::size_t operator()(const filter::LevelBetween&) const { return 2; }
  template <class Leaf>
  std::size_t operator()(const Leaf&) const {
    return 1;
  }
  static std::size_t deepest(const std::vector<SearchFilter>& filters) {
    std::size_t most = 0;
    for (const auto& f : filters) most = std::max(most, filter_depth(f));
    return most;
  }
};

std::size_t filter_depth(const SearchFilter& filter) { return std::visit(DepthOf{}, filter.value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check(input);
  if (size >= 1 && size <= MAX_BODY_SIZE - 80) {
    check(wrap(data[0], input.subspan(1)));
  }
  return 0;
}
