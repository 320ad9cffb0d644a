#include "velta-sdk/calls.h"

#include <iterator>
#include <string_view>
#include <utility>
#include <variant>

#include "velta-sdk/methods.h"

namespace velta {

namespace {

using runtime::Task;


template <class Decode>
using Decoded = typename std::invoke_result_t<Decode&, const cbor::Value&>::value_type;

// One call on `connection`: the three layers of the result, with an "ok" payload through
// `decode` (a cbor::Value to tl::expected<T, std::string>).
template <class Decode>
Task<CallResult<Decoded<Decode>>> typed_call(RpcConnection& connection, RpcRequest request,
                                             Decode decode) {
  using Inner = tl::expected<Decoded<Decode>, ApiError>;
  auto sent = co_await send_request(connection, request);
  if (!sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  auto response = co_await recv_response(connection);
  if (!response) {
    co_return tl::unexpected(std::move(response.error()));
  }
  if (!response->is_ok()) {
    co_return Inner(tl::unexpected(response->error()));
  }
  auto decoded = decode(response->payload());
  if (!decoded) {
    co_return Inner(tl::unexpected(ApiError::type_error(std::move(decoded.error()))));
  }
  co_return Inner(std::move(*decoded));
}

tl::expected<cbor::Value, std::string> as_it_came(const cbor::Value& payload) { return payload; }
tl::expected<Nothing, std::string> decode_nothing(const cbor::Value& payload);

}  // namespace

Task<CallResult<cbor::Value>> call_method(RpcConnection& connection, std::string method,
                                          std::optional<cbor::Value> params) {
  std::optional<cbor::Encoded> encoded;
  if (params) {
    encoded = cbor::Encoded::of(*params);
  }
  co_return co_await typed_call(connection, RpcRequest{std::move(method), std::move(encoded)},
                                as_it_came);
}

Task<CallResult<BuildManifest>> fetch_build_manifest(RpcConnection& connection) {
  co_return co_await typed_call(
      connection, RpcRequest{std::string(INFO_BUILD_MANIFEST), std::nullopt},
      decode_build_manifest);
}

Task<CallResult<Nothing>> trigger_event(RpcConnection& connection, Event event) {
  co_return co_await typed_call(connection,
                                new_request(std::string(SYSTEM_TRIGGER_EVENT), event),
                                decode_nothing);
}

Task<CallResult<Nothing>> unregister_extension(RpcConnection& connection, std::string name) {
  co_return co_await typed_call(
      connection, text_request(std::string(SYSTEM_UNREGISTER_EXTENSION), std::move(name)),
      decode_nothing);
}

namespace {

std::string_view type_name(const cbor::Value& value) {
  constexpr std::string_view names[] = {"null", "undefined", "boolean", "integer", "float",
                                        "byte string", "text string", "array", "map", "tag"};
  static_assert(std::size(names) == std::variant_size_v<cbor::Value::Variant>);
  return names[value.v.index()];
}

// Only the untagged null is nothing: a tagged null is a value the caller did not ask for.
tl::expected<Nothing, std::string> decode_nothing(const cbor::Value& payload) {
  if (payload.is<cbor::Null>()) {
    return Nothing{};
  }
  return tl::unexpected("invalid type: " + std::string(type_name(payload)) + ", expected null");
}

}  // namespace

}  // namespace velta
