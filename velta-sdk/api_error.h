#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "velta-sdk/cbor.h"

namespace velta {

namespace cbor {
class Reader;
}

// The supervisor's error kinds, in their fixed order: a kind's position is its index, which the
// buffered reading accepts in place of its code.
enum class ApiErrorKind : std::uint8_t {
  NotImplemented,
  InvalidParams,
  BadRequest,
  BadResponse,
  Exists,
  NotFound,
  NotStarted,
  Started,
  BadObject,
  UserNotFound,
  CommandNotFound,
  Watchdog,
  Exited,
  Signaled,
  PidFile,
  TaskExists,
  TaskNotFound,
  TaskInterrupted,
  TimedOut,
  Unsupported,
  DepNotSatisfied,
  ConflictsWith,
  QuibParseError,
  Io,
  Internal,
  Custom,
};

inline constexpr std::size_t API_ERROR_KIND_COUNT = 26;

// The error of the supervisor's RPC: one kind and the fields that kind carries. Fields a kind
// does not carry stay empty or zero and are neither encoded nor compared.
struct ApiError {
  ApiErrorKind type = ApiErrorKind::NotImplemented;
  std::string kind;     // BadRequest, BadResponse
  std::string message;  // InvalidParams, BadRequest, BadResponse, BadObject, PidFile,
                        // Unsupported, Io, Internal, Custom
  std::string name;     // DepNotSatisfied, ConflictsWith
  std::int32_t exit_code = 0;  // Exited
  std::int32_t signum = 0;     // Signaled

  static ApiError of(ApiErrorKind type) { return ApiError{type, {}, {}, {}, 0, 0}; }
  static ApiError with_message(ApiErrorKind type, std::string message);
  static ApiError with_kind(ApiErrorKind type, std::string kind, std::string message);
  static ApiError with_name(ApiErrorKind type, std::string name);
  static ApiError exited(std::int32_t exit_code);
  static ApiError signaled(std::int32_t signum);

  static ApiError not_implemented() { return of(ApiErrorKind::NotImplemented); }
  static ApiError invalid_params(std::string message) {
    return with_message(ApiErrorKind::InvalidParams, std::move(message));
  }
  static ApiError timed_out() { return of(ApiErrorKind::TimedOut); }
  // A typed call's "ok" payload that does not decode into the call's result.
  static ApiError type_error(std::string message) {
    return with_kind(ApiErrorKind::BadResponse, "TypeError", std::move(message));
  }

  // Equal kinds with equal fields (fields the kind does not carry are not compared).
  bool operator==(const ApiError& other) const;
};

// The wire code of a kind, e.g. "NOT_IMPLEMENTED".
std::string_view error_code(ApiErrorKind type);

// The display text, e.g. "process exited with code -1"; the only text form ever shown.
std::string to_string(const ApiError& error);

// The map form: "code" first, then the kind's fields by name in field order.
cbor::Value encode_api_error(const ApiError& error);

// Reads an error straight from `reader`, which stands before the payload's item at nesting level
// `depth` (the direct reading): tags are skipped before the code's value and refused elsewhere,
// and the code must be a definite string of at most SCRATCH_SIZE bytes.
tl::expected<ApiError, std::string> decode_api_error(cbor::Reader& reader, std::size_t depth);

// Reads an error from the buffered form of a payload (a tree without tags; a tag is refused).
tl::expected<ApiError, std::string> decode_buffered_api_error(const cbor::Value& payload);

// Whether the code's value came from the direct reading (text or byte string only) or from the
// buffered one (an unsigned index 0..25 is accepted too).
enum class CodeReading { Direct, Buffered };
tl::expected<ApiErrorKind, std::string> match_error_code(const cbor::Value& code,
                                                         CodeReading reading);

}  // namespace velta
