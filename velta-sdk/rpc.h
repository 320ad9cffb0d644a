#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/io_error.h"
#include "velta-sdk/api_error.h"
#include "velta-sdk/cbor.h"

namespace velta {

// A call: the method and its parameters as one encoded item, which a handler decodes straight
// into its own typed form.
struct RpcRequest {
  std::string method;
  std::optional<cbor::Encoded> params;  // absent goes out as null
  bool operator==(const RpcRequest&) const = default;
};

// "ok" with a payload, or "err" with an ApiError.
struct RpcResponse {
  std::variant<cbor::Value, ApiError> result;

  static RpcResponse ok(cbor::Value payload) { return RpcResponse{std::move(payload)}; }
  static RpcResponse err(ApiError error) { return RpcResponse{std::move(error)}; }
  bool is_ok() const { return result.index() == 0; }
  const cbor::Value& payload() const { return std::get<0>(result); }
  const ApiError& error() const { return std::get<1>(result); }
  bool operator==(const RpcResponse&) const = default;
};

// A failure of a supervisor connection itself.
struct IpcError {
  enum class Variant { Io, CborSer, CborDe, MessageTooLong };

  Variant variant = Variant::Io;
  runtime::IoError io;      // Io
  std::string description;  // CborSer, CborDe: the codec's text
  std::uint64_t length = 0; // MessageTooLong: the announced body length

  static IpcError from_io(runtime::IoError error) { return IpcError{Variant::Io, std::move(error), {}, 0}; }
  static IpcError cbor_ser(std::string text) { return IpcError{Variant::CborSer, {}, std::move(text), 0}; }
  static IpcError cbor_de(std::string text) { return IpcError{Variant::CborDe, {}, std::move(text), 0}; }
  static IpcError message_too_long(std::uint64_t n) { return IpcError{Variant::MessageTooLong, {}, {}, n}; }

  // The text a user sees: the I/O error's message, the codec's description, or
  // "message too long: N bytes".
  std::string text() const;
  bool operator==(const IpcError&) const = default;
};

// Request constructors. `new_request` takes any record that converts with `to_cbor(record)`.
template <class Record>
RpcRequest new_request(std::string method, const Record& record) {
  return RpcRequest{std::move(method), cbor::Encoded::of(to_cbor(record))};
}
RpcRequest text_request(std::string method, std::string text);
RpcRequest optional_text_request(std::string method, std::optional<std::string> text);

// The request as the map {"method", "params"} in that order, appended to `out`.
void encode_request(const RpcRequest& request, std::string& out);
std::string encode_request(const RpcRequest& request);

// Reads a request from one encoded item (the extension side): tags around the map, its keys and
// the method ignored, keys and the method valid UTF-8 text, "param" as an alias of "params",
// duplicates refused, a null parameter counted as absent. The parameters and every other value
// are checked only for their structure, never for what their texts hold: the parameters are kept
// as their bytes for the handler, which refuses what it cannot take.
tl::expected<RpcRequest, std::string> read_request(std::string_view item);

// The response as the map {"status", "payload"} in that order, appended to `out`.
void encode_response(const RpcResponse& response, std::string& out);
std::string encode_response(const RpcResponse& response);

// Decodes a response body (the first complete item): "status" then "payload" is read directly;
// "payload" before "status" goes through the buffered form, which refuses tags.
tl::expected<RpcResponse, std::string> decode_response(std::string_view body);

// A handler's result as a response.
RpcResponse make_response(tl::expected<cbor::Value, ApiError> result);

// The request's parameters (null when absent) through `decode`, a function from one encoded item
// to tl::expected<P, std::string>; its failure text becomes an InvalidParams error.
template <class Decode>
auto extract_params(const RpcRequest& request, Decode&& decode)
    -> tl::expected<typename std::invoke_result_t<Decode&, std::string_view>::value_type,
                    ApiError> {
  auto decoded = decode(request.params ? std::string_view(request.params->bytes)
                                       : cbor::ENCODED_NULL);
  if (!decoded) {
    return tl::unexpected(ApiError::invalid_params(std::move(decoded.error())));
  }
  return std::move(*decoded);
}

}  // namespace velta
