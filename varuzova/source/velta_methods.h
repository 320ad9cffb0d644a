#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "varuzova/log_entry.h"
#include "velta-sdk/cbor.h"

namespace varuzova {

// The largest count "tail" accepts.
inline constexpr std::uint64_t TAIL_MAX_COUNT = 1536;

struct AppendParams {
  std::string service;
  std::string module;
  std::string message;  // the raw bytes as sent
};

struct TailParams {
  std::string service;
  std::uint64_t count = 0;
};

// Both decode one encoded item straight into their typed form; a text that is not valid UTF-8 is
// refused like any other wrong shape.
// [service, module, [byte, ...], ...]: further elements are ignored.
tl::expected<AppendParams, std::string> decode_append_params(std::string_view params);
// [service, count, ...]: further elements are ignored.
tl::expected<TailParams, std::string> decode_tail_params(std::string_view params);

// The entry one output line of a service becomes: its bytes read as UTF-8 with every invalid
// sequence replaced, then every line feed and every carriage return removed.
LogEntry appended_entry(const AppendParams& params, std::int64_t timestamp);

// "VeltaService/<service>/": the start of every source "append" gives a service.
std::string service_prefix(std::string_view service);

struct TailEntry {
  std::int64_t timestamp = 0;
  std::string module;
  std::string message;
  bool operator==(const TailEntry&) const = default;
};

// The entry's source with every occurrence of the prefix removed, left to right, occurrences not
// overlapping.
TailEntry tail_entry(const LogEntry& entry, std::string_view prefix);

// [{"timestamp", "module", "message"}, ...]
velta::cbor::Value encode_tail_entries(const std::vector<TailEntry>& entries);

}  // namespace varuzova
