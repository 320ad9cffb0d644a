#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varuzova/log_entry.h"

namespace varuzova {

// Expands a text-file sink's format for one entry: the line without its line feed. Every format
// is acceptable; what is not a directive is copied as written.
//   %m message   %s source   %T tags joined with ", "   %% one '%'
//   %t{s} seconds   %t{ms} milliseconds   %t{utc} calendar time in UTC
//   %l{n} level as a number   %l{h} level name
std::string render_entry(std::string_view format, const LogEntry& entry);
// The same line, appended to `out`: a caller that renders line after line can keep one buffer.
void render_entry_into(std::string& out, std::string_view format, const LogEntry& entry);

struct DirectiveArgument {
  std::string_view argument;  // between the prefix and the first '}', possibly empty
  std::string_view rest;      // what follows that '}'
};

// For `rest` starting at a '%': the argument of a braced directive with the given three-byte
// prefix ("%t{" or "%l{"), or nothing when `rest` does not start with the prefix or no '}'
// follows it.
std::optional<DirectiveArgument> directive_argument(std::string_view rest, std::string_view prefix);

// The millisecond timestamp as "YYYY-MM-DD HH:MM:SS.mmm UTC" in the proleptic Gregorian calendar,
// or nothing when its year lies outside UTC_MIN_YEAR..UTC_MAX_YEAR.
std::optional<std::string> format_utc(std::int64_t millis);

inline constexpr std::int64_t UTC_MIN_YEAR = -262143;
inline constexpr std::int64_t UTC_MAX_YEAR = 262142;

}  // namespace varuzova
