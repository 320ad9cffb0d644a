// Response bodies through both readings of their payload.
//
// A body that decodes must encode and decode back to the same response. When its payload holds
// no tag, the same response written payload first (the buffered reading) must decode alike, so
// the direct and the buffered readings of an error are held to one another.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velta-sdk/rpc.h"

namespace {

using velta::cbor::Value;

// Only a response read back from bytes compares: NaN payloads compare by their encoding.
void expect_same(const velta::RpcResponse& response, const std::string& body) {
  const auto again = velta::decode_response(body);
  if (!again || velta::encode_response(*again) != velta::encode_response(response)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto response =
      velta::decode_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!response) {
    return 0;
  }
  const std::string body = velta::encode_response(*response);
  expect_same(*response, body);
  const Value encoded = *velta::cbor::decode(body);
  const auto& entries = *encoded.get<velta::cbor::Map>();
  if (!velta::cbor::holds_tag(entries[1].second)) {
    expect_same(*response, velta::cbor::encode(Value(velta::cbor::Map{entries[1], entries[0]})));
  }
  return 0;
}
