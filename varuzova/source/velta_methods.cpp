#include "varuzova/source/velta_methods.h"

#include <algorithm>

#include "runtime/utf8.h"

namespace varuzova {

namespace {

using velta::cbor::Array;
using velta::cbor::Integer;
using velta::cbor::Value;

constexpr std::string_view SERVICE_SOURCE_PREFIX = "VeltaService/";

tl::expected<const Array*, std::string> leading_elements(const Value& params, std::size_t count);
tl::expected<std::string, std::string> text_at(const Array& items, std::size_t index,
                                                std::string_view what);
tl::expected<std::uint64_t, std::string> unsigned_at(const Array& items, std::size_t index,
                                                     std::string_view what);
tl::expected<std::string, std::string> bytes_from_integers(const Value& value);
void remove_all(std::string& text, char c);

}  // namespace

tl::expected<AppendParams, std::string> decode_append_params(const Value& params) {
  auto items = leading_elements(params, 3);
  if (!items) {
    return tl::unexpected(std::move(items.error()));
  }
  auto service = text_at(**items, 0, "service name");
  if (!service) return tl::unexpected(std::move(service.error()));
  auto module = text_at(**items, 1, "module");
  if (!module) return tl::unexpected(std::move(module.error()));
  auto message = bytes_from_integers((**items)[2]);
  if (!message) return tl::unexpected(std::move(message.error()));
  return AppendParams{std::move(*service), std::move(*module), std::move(*message)};
}

tl::expected<TailParams, std::string> decode_tail_params(const Value& params) {
  auto items = leading_elements(params, 2);
  if (!items) {
    return tl::unexpected(std::move(items.error()));
  }
  auto service = text_at(**items, 0, "service name");
  if (!service) return tl::unexpected(std::move(service.error()));
  auto count = unsigned_at(**items, 1, "count");
  if (!count) return tl::unexpected(std::move(count.error()));
  return TailParams{std::move(*service), *count};
}

LogEntry appended_entry(const AppendParams& params, std::int64_t timestamp) {
  LogEntry entry;
  entry.timestamp = timestamp;
  entry.source.reserve(SERVICE_SOURCE_PREFIX.size() + params.service.size() + 1 +
                       params.module.size());
  entry.source.append(SERVICE_SOURCE_PREFIX).append(params.service).append("/").append(
      params.module);
  entry.level = LEVEL_INFO;
  // The line is joined, not split: a service's line stays one entry.
  entry.message = runtime::lossy_utf8(params.message);
  remove_all(entry.message, '\n');
  remove_all(entry.message, '\r');
  return entry;
}

std::string service_prefix(std::string_view service) {
  std::string prefix;
  prefix.reserve(SERVICE_SOURCE_PREFIX.size() + service.size() + 1);
  prefix.append(SERVICE_SOURCE_PREFIX).append(service).push_back('/');
  return prefix;
}

TailEntry tail_entry(const LogEntry& entry, std::string_view prefix) {
  std::string module;
  std::string_view rest = entry.source;
  for (std::size_t at; !prefix.empty() && (at = rest.find(prefix)) != std::string_view::npos;) {
    module.append(rest.substr(0, at));
    rest.remove_prefix(at + prefix.size());
  }
  module.append(rest);
  return TailEntry{entry.timestamp, std::move(module), entry.message};
}

Value encode_tail_entries(const std::vector<TailEntry>& entries) {
  Array items;
  items.reserve(entries.size());
  for (const auto& entry : entries) {
    items.push_back(velta::cbor::Map{
        {Value("timestamp"), Value::integer(entry.timestamp)},
        {Value("module"), Value(entry.module)},
        {Value("message"), Value(entry.message)},
    });
  }
  return Value(std::move(items));
}

namespace {

tl::expected<const Array*, std::string> leading_elements(const Value& params, std::size_t count) {
  const auto* items = params.get<Array>();
  if (items == nullptr) {
    return tl::unexpected("expected an array of at least " + std::to_string(count) + " elements");
  }
  if (items->size() < count) {
    return tl::unexpected("expected at least " + std::to_string(count) + " elements, got " +
                          std::to_string(items->size()));
  }
  return items;
}

tl::expected<std::string, std::string> text_at(const Array& items, std::size_t index,
                                                std::string_view what) {
  const auto* text = items[index].get<std::string>();
  if (text == nullptr) {
    return tl::unexpected("expected the " + std::string(what) + " as a text string");
  }
  return *text;
}

tl::expected<std::uint64_t, std::string> unsigned_at(const Array& items, std::size_t index,
                                                     std::string_view what) {
  const auto* number = items[index].get<Integer>();
  if (number == nullptr || number->negative) {
    return tl::unexpected("expected the " + std::string(what) + " as an unsigned integer");
  }
  return number->raw;
}

tl::expected<std::string, std::string> bytes_from_integers(const Value& value) {
  const auto* items = value.get<Array>();
  if (items == nullptr) {
    return tl::unexpected(std::string("expected the message as an array of byte values"));
  }
  std::string bytes;
  bytes.reserve(items->size());
  for (const auto& item : *items) {
    const auto* number = item.get<Integer>();
    if (number == nullptr || number->negative || number->raw > 255) {
      return tl::unexpected(std::string("expected a byte value from 0 to 255 in the message"));
    }
    bytes.push_back(static_cast<char>(number->raw));
  }
  return bytes;
}

void remove_all(std::string& text, char c) {
  text.erase(std::remove(text.begin(), text.end(), c), text.end());
}

}  // namespace

}  // namespace varuzova
