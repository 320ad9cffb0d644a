#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/uuid.h"

namespace varuzova {

// The record that every source builds and every sink stores; the field order is that of every
// serialised form.
struct LogEntry {
  runtime::Uuid uuid;         // nil from a source; version 7 once forwarded
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::string source;
  std::vector<std::string> tags;
  std::int32_t level = 0;
  std::string message;
  std::vector<std::string> payloads;

  bool operator==(const LogEntry&) const = default;
};

// The level scale: higher is more severe.
inline constexpr std::int32_t LEVEL_ERROR = 200;
inline constexpr std::int32_t LEVEL_WARN = 100;
inline constexpr std::int32_t LEVEL_INFO = 0;
inline constexpr std::int32_t LEVEL_DEBUG = -100;

// "TRACE" below -100, "DEBUG" to -1, "INFO" to 99, "WARN" to 199, "ERROR" from 200.
std::string_view level_name(std::int32_t level);

}  // namespace varuzova
