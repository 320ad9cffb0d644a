#include "velta-sdk/api_error.h"

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "runtime/utf8.h"
#include "velta-sdk/cbor_reader.h"

namespace velta {

namespace {

using cbor::Value;
template <class T>
using Result = tl::expected<T, std::string>;

enum class Field : std::uint8_t { Kind, Message, Name, ExitCode, Signum };

struct KindInfo {
  std::string_view code;
  std::string_view display;  // each "{}" takes the next field
  std::uint8_t field_count;
  std::array<Field, 2> fields;
};

using enum Field;

// In index order: the buffered reading takes a kind's position in place of its code.
constexpr std::array<KindInfo, API_ERROR_KIND_COUNT> KINDS{{
    {"NOT_IMPLEMENTED", "function not implemented", 0, {}},
    {"INVALID_PARAMS", "invalid parameters: {}", 1, {Message}},
    {"BAD_REQUEST", "bad request ({}): {}", 2, {Kind, Message}},
    {"BAD_RESPONSE", "bad response ({}): {}", 2, {Kind, Message}},
    {"EXISTS", "object already exists", 0, {}},
    {"NOT_FOUND", "object not found", 0, {}},
    {"NOT_STARTED", "object not started", 0, {}},
    {"STARTED", "object already started", 0, {}},
    {"BAD_OBJECT", "object ill formatted: {}", 1, {Message}},
    {"USER_NOT_FOUND", "user not found", 0, {}},
    {"COMMAND_NOT_FOUND", "command not found", 0, {}},
    {"WATCHDOG", "watchdog barked", 0, {}},
    {"EXITED", "process exited with code {}", 1, {ExitCode}},
    {"SIGNALED", "process terminated by signal {}", 1, {Signum}},
    {"PID_FILE", "failed to read pidfile: {}", 1, {Message}},
    {"TASK_EXISTS", "already exists a task running", 0, {}},
    {"TASK_NOT_FOUND", "task not found", 0, {}},
    {"TASK_INTERRUPTED", "task interrupted", 0, {}},
    {"TIMED_OUT", "operation timed out", 0, {}},
    {"UNSUPPORTED", "operation not supported: {}", 1, {Message}},
    {"DEP_NOT_SATISFIED", "dependency `{}` cannot be satisfied", 1, {Name}},
    {"CONFLICTS_WITH", "the unit conflicts with unit `{}`", 1, {Name}},
    {"QUIB_PARSE_ERROR", "quib: parse error", 0, {}},
    {"IO", "I/O error: {}", 1, {Message}},
    {"INTERNAL", "internal error: {}", 1, {Message}},
    {"CUSTOM", "{}", 1, {Message}},
}};

constexpr std::string_view CODE_KEY = "code";

const KindInfo& info(ApiErrorKind type) { return KINDS[static_cast<std::size_t>(type)]; }
std::span<const Field> fields_of(ApiErrorKind type) {
  const KindInfo& kind = info(type);
  return std::span(kind.fields).first(kind.field_count);
}

std::string_view field_name(Field field);
std::string field_text(const ApiError& error, Field field);
Value field_value(const ApiError& error, Field field);
bool is_code_key(const Value& key);
Result<ApiError> decode_map_form(ApiErrorKind type, const cbor::Map& entries);
Result<ApiError> decode_array_form(const Value* code, std::span<const Value> fields,
                                   CodeReading reading);
Result<Value> read_direct_code(cbor::Reader& reader);
Result<ApiError> read_direct_map(cbor::Reader& reader, const cbor::Head& head, std::size_t depth);
Result<ApiError> read_direct_array(cbor::Reader& reader, const cbor::Head& head,
                                   std::size_t depth);
tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

// The map form's "code" entry may stand anywhere; the other entries wait until the kind is known.
struct MapForm {
  std::optional<ApiErrorKind> type;
  cbor::Map rest;

  Result<void> take_code(const Value& code, CodeReading reading) {
    if (type) {
      return fail("error map holds \"code\" twice");
    }
    auto matched = match_error_code(code, reading);
    if (!matched) {
      return tl::unexpected(std::move(matched.error()));
    }
    type = *matched;
    return {};
  }

  Result<ApiError> finish() const {
    if (!type) {
      return fail("error without \"code\"");
    }
    return decode_map_form(*type, rest);
  }
};

}  // namespace

ApiError ApiError::with_message(ApiErrorKind type, std::string message) {
  ApiError error = of(type);
  error.message = std::move(message);
  return error;
}

ApiError ApiError::with_kind(ApiErrorKind type, std::string kind, std::string message) {
  ApiError error = with_message(type, std::move(message));
  error.kind = std::move(kind);
  return error;
}

ApiError ApiError::with_name(ApiErrorKind type, std::string name) {
  ApiError error = of(type);
  error.name = std::move(name);
  return error;
}

ApiError ApiError::exited(std::int32_t exit_code) {
  ApiError error = of(ApiErrorKind::Exited);
  error.exit_code = exit_code;
  return error;
}

ApiError ApiError::signaled(std::int32_t signum) {
  ApiError error = of(ApiErrorKind::Signaled);
  error.signum = signum;
  return error;
}

bool ApiError::operator==(const ApiError& other) const {
  if (type != other.type) {
    return false;
  }
  for (Field field : fields_of(type)) {
    if (field_value(*this, field) != field_value(other, field)) {
      return false;
    }
  }
  return true;
}

std::string_view error_code(ApiErrorKind type) { return info(type).code; }

std::string to_string(const ApiError& error) {
  const std::string_view display = info(error.type).display;
  std::string text;
  std::size_t from = 0;
  for (Field field : fields_of(error.type)) {
    const std::size_t slot = display.find("{}", from);
    text.append(display.substr(from, slot - from)).append(field_text(error, field));
    from = slot + 2;
  }
  return text.append(display.substr(from));
}

cbor::Value encode_api_error(const ApiError& error) {
  cbor::Map map{{Value(std::string(CODE_KEY)), Value(std::string(error_code(error.type)))}};
  for (Field field : fields_of(error.type)) {
    map.emplace_back(Value(std::string(field_name(field))), field_value(error, field));
  }
  return Value(std::move(map));
}

tl::expected<ApiError, std::string> decode_api_error(cbor::Reader& reader, std::size_t depth) {
  auto head = reader.next();
  if (!head) {
    return tl::unexpected(std::move(head.error()));
  }
  if (depth > cbor::MAX_NESTING) {
    return fail("items nested deeper than " + std::to_string(cbor::MAX_NESTING) + " levels");
  }
  switch (head->kind) {
    case cbor::HeadKind::Map:
    case cbor::HeadKind::MapStart: return read_direct_map(reader, *head, depth);
    case cbor::HeadKind::Array:
    case cbor::HeadKind::ArrayStart: return read_direct_array(reader, *head, depth);
    case cbor::HeadKind::Tag: return fail("a tag is not allowed before the error");
    default: return fail("error is neither a map nor an array");
  }
}

tl::expected<ApiError, std::string> decode_buffered_api_error(const cbor::Value& payload) {
  if (cbor::holds_tag(payload)) {
    return fail("a tag is not allowed in a buffered error");
  }
  if (const auto* entries = payload.get<cbor::Map>()) {
    MapForm form;
    for (const auto& [key, value] : *entries) {
      if (!is_code_key(key)) {
        form.rest.emplace_back(key, value);
      } else if (auto taken = form.take_code(value, CodeReading::Buffered); !taken) {
        return tl::unexpected(std::move(taken.error()));
      }
    }
    return form.finish();
  }
  if (const auto* elements = payload.get<cbor::Array>()) {
    const std::span<const Value> all(*elements);
    return all.empty() ? decode_array_form(nullptr, {}, CodeReading::Buffered)
                       : decode_array_form(&all[0], all.subspan(1), CodeReading::Buffered);
  }
  return fail("error is neither a map nor an array");
}

tl::expected<ApiErrorKind, std::string> match_error_code(const cbor::Value& code,
                                                         CodeReading reading) {
  std::string_view text;
  if (const auto* s = code.get<std::string>()) {
    text = *s;
  } else if (const auto* b = code.get<cbor::Bytes>()) {
    text = b->data;
  } else if (const auto* i = code.get<cbor::Integer>();
             i && !i->negative && reading == CodeReading::Buffered) {
    if (i->raw >= API_ERROR_KIND_COUNT) {
      return fail("error code index " + std::to_string(i->raw) + " out of range");
    }
    return static_cast<ApiErrorKind>(i->raw);
  } else {
    return fail("error code is not a string");
  }
  for (std::size_t index = 0; index < KINDS.size(); ++index) {
    if (KINDS[index].code == text) {
      return static_cast<ApiErrorKind>(index);
    }
  }
  std::string listed;
  for (const KindInfo& kind : KINDS) {
    listed.append(listed.empty() ? "" : ", ").append(kind.code);
  }
  return fail("unlisted error code \"" + runtime::lossy_utf8(text) + "\", expected one of " +
              listed);
}

namespace {

std::string_view field_name(Field field) {
  switch (field) {
    case Kind: return "kind";
    case Message: return "message";
    case Name: return "name";
    case ExitCode: return "exit_code";
    case Signum: return "signum";
  }
  return {};
}

Value field_value(const ApiError& error, Field field) {
  switch (field) {
    case Kind: return Value(error.kind);
    case Message: return Value(error.message);
    case Name: return Value(error.name);
    case ExitCode: return Value::integer(error.exit_code);
    case Signum: return Value::integer(error.signum);
  }
  return {};
}

std::string field_text(const ApiError& error, Field field) {
  const Value value = field_value(error, field);
  if (const auto* text = value.get<std::string>()) {
    return *text;
  }
  return std::to_string(field == ExitCode ? error.exit_code : error.signum);
}

bool is_code_key(const Value& key) {
  if (const auto* s = key.get<std::string>()) {
    return *s == CODE_KEY;
  }
  const auto* b = key.get<cbor::Bytes>();
  return b && b->data == CODE_KEY;
}

// Text fields take a text, or a byte string holding valid UTF-8; numbers take either integer
// major type within 32 signed bits.
Result<void> assign_field(ApiError& error, Field field, const Value& value) {
  if (field == ExitCode || field == Signum) {
    const auto* i = value.get<cbor::Integer>();
    constexpr std::uint64_t MAX = std::numeric_limits<std::int32_t>::max();
    if (!i || i->raw > MAX) {
      return fail("field `" + std::string(field_name(field)) + "` is not a 32-bit integer");
    }
    const auto number = i->negative ? -1 - static_cast<std::int32_t>(i->raw)
                                    : static_cast<std::int32_t>(i->raw);
    (field == ExitCode ? error.exit_code : error.signum) = number;
    return {};
  }
  std::string text;
  if (const auto* s = value.get<std::string>()) {
    text = *s;
  } else if (const auto* b = value.get<cbor::Bytes>(); b && runtime::is_valid_utf8(b->data)) {
    text = b->data;
  } else {
    return fail("field `" + std::string(field_name(field)) + "` is not a text");
  }
  (field == Kind ? error.kind : field == Message ? error.message : error.name) = std::move(text);
  return {};
}

// The field a map key names: by name, or by an unsigned position. Any other string or unsigned
// key names no field; a key of another type is refused.
Result<std::optional<std::size_t>> field_position(std::span<const Field> fields,
                                                  const Value& key) {
  std::string_view name;
  if (const auto* s = key.get<std::string>()) {
    name = *s;
  } else if (const auto* b = key.get<cbor::Bytes>()) {
    name = b->data;
  } else if (const auto* i = key.get<cbor::Integer>(); i && !i->negative) {
    return i->raw < fields.size() ? std::optional<std::size_t>(i->raw) : std::nullopt;
  } else {
    return fail("error field key is neither a string nor an unsigned integer");
  }
  for (std::size_t position = 0; position < fields.size(); ++position) {
    if (field_name(fields[position]) == name) {
      return position;
    }
  }
  return std::nullopt;
}

Result<ApiError> decode_map_form(ApiErrorKind type, const cbor::Map& entries) {
  const auto fields = fields_of(type);
  ApiError error = ApiError::of(type);
  if (fields.empty()) {
    return error;
  }
  std::array<bool, 2> seen{};
  for (const auto& [key, value] : entries) {
    auto position = field_position(fields, key);
    if (!position) {
      return tl::unexpected(std::move(position.error()));
    }
    if (!*position) {
      continue;
    }
    if (seen[**position]) {
      return fail("field `" + std::string(field_name(fields[**position])) + "` given twice");
    }
    seen[**position] = true;
    if (auto assigned = assign_field(error, fields[**position], value); !assigned) {
      return tl::unexpected(std::move(assigned.error()));
    }
  }
  for (std::size_t position = 0; position < fields.size(); ++position) {
    if (!seen[position]) {
      return fail("missing field `" + std::string(field_name(fields[position])) + "`");
    }
  }
  return error;
}

Result<ApiError> decode_array_form(const Value* code, std::span<const Value> values,
                                   CodeReading reading) {
  if (!code) {
    return fail("error without \"code\"");
  }
  auto type = match_error_code(*code, reading);
  if (!type) {
    return tl::unexpected(std::move(type.error()));
  }
  const auto fields = fields_of(*type);
  if (values.size() != fields.size()) {
    return fail("error array of " + std::string(error_code(*type)) + " holds " +
                std::to_string(values.size()) + " fields instead of " +
                std::to_string(fields.size()));
  }
  ApiError error = ApiError::of(*type);
  for (std::size_t position = 0; position < fields.size(); ++position) {
    if (auto assigned = assign_field(error, fields[position], values[position]); !assigned) {
      return tl::unexpected(std::move(assigned.error()));
    }
  }
  return error;
}

Value code_value(const cbor::Head& head) {
  if (head.kind == cbor::HeadKind::Text) {
    return Value(std::string(head.bytes));
  }
  return Value(cbor::Bytes{std::string(head.bytes)});
}

// Read straight into the scratch area: tags in front are skipped, and only a definite string
// that fits is taken.
Result<Value> read_direct_code(cbor::Reader& reader, const cbor::Head& first) {
  auto head = cbor::skip_tags(reader, first);
  if (!head) {
    return tl::unexpected(std::move(head.error()));
  }
  auto code = cbor::short_string(*head);
  if (!code) {
    return tl::unexpected("error code: " + code.error());
  }
  return code_value(*head);
}

Result<Value> read_direct_code(cbor::Reader& reader) {
  auto head = reader.next();
  if (!head) {
    return tl::unexpected(std::move(head.error()));
  }
  return read_direct_code(reader, *head);
}

Result<ApiError> read_direct_map(cbor::Reader& reader, const cbor::Head& head,
                                 std::size_t depth) {
  MapForm form;
  cbor::Members keys(reader, head);
  for (;;) {
    auto key_head = keys.next();
    if (!key_head) {
      return tl::unexpected(std::move(key_head.error()));
    }
    if (!*key_head) {
      return form.finish();
    }
    auto key = cbor::read_item(reader, **key_head, depth + 1, cbor::Tags::Refuse);
    if (!key) {
      return tl::unexpected(std::move(key.error()));
    }
    if (is_code_key(*key)) {
      auto code = read_direct_code(reader);
      if (!code) {
        return tl::unexpected(std::move(code.error()));
      }
      if (auto taken = form.take_code(*code, CodeReading::Direct); !taken) {
        return tl::unexpected(std::move(taken.error()));
      }
      continue;
    }
    auto value = cbor::read_item(reader, depth + 1, cbor::Tags::Refuse);
    if (!value) {
      return tl::unexpected(std::move(value.error()));
    }
    form.rest.emplace_back(std::move(*key), std::move(*value));
  }
}

Result<ApiError> read_direct_array(cbor::Reader& reader, const cbor::Head& head,
                                   std::size_t depth) {
  std::optional<Value> code;
  cbor::Array fields;
  cbor::Members members(reader, head);
  for (;;) {
    auto member = members.next();
    if (!member) {
      return tl::unexpected(std::move(member.error()));
    }
    if (!*member) {
      return decode_array_form(code ? &*code : nullptr, fields, CodeReading::Direct);
    }
    auto value = code ? cbor::read_item(reader, **member, depth + 1, cbor::Tags::Refuse)
                      : read_direct_code(reader, **member);
    if (!value) {
      return tl::unexpected(std::move(value.error()));
    }
    if (!code) {
      code = std::move(*value);
    } else {
      fields.push_back(std::move(*value));
    }
  }
}

}  // namespace

}  // namespace velta
