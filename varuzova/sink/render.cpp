/*
 * Expands a sink's format into one text line for a log entry, in a single left-to-right scan that
 * appends to the caller's buffer. render_entry_into copies plain text up to each '%' and hands
 * what follows to an append helper, which writes a field, a number, a level name or a calendar
 * time. Inserted field text is not scanned again, so a message holding "%s" comes out unchanged.
 * Calendar time comes from integer arithmetic alone: milliseconds are split into seconds, seconds
 * into days, and days into a date.
 */
#include "varuzova/sink/render.h"

#include <charconv>

namespace varuzova {

namespace {

constexpr std::string_view TIME_PREFIX = "%t{";
constexpr std::string_view LEVEL_PREFIX = "%l{";
constexpr std::string_view TAG_SEPARATOR = ", ";
constexpr std::string_view UTC_SUFFIX = " UTC";

void append_directive(std::string& out, const LogEntry& entry, char letter);
void append_time(std::string& out, std::int64_t millis, std::string_view argument);
void append_level(std::string& out, std::int32_t level, std::string_view argument);
bool append_utc(std::string& out, std::int64_t millis);
void append_decimal(std::string& out, std::int64_t value);

}  // namespace

std::string render_entry(std::string_view format, const LogEntry& entry) {
  std::string out;
  render_entry_into(out, format, entry);
  return out;
}

void render_entry_into(std::string& out, std::string_view format, const LogEntry& entry) {
  out.reserve(out.size() + format.size() + entry.message.size());
  std::string_view rest = format;
  for (;;) {
    const std::size_t percent = rest.find('%');
    if (percent == std::string_view::npos) {
      out.append(rest);
      return;
    }
    out.append(rest.substr(0, percent));
    rest.remove_prefix(percent);
    // Both characters are consumed together, so "%%t{s}" gives the text "%t{s}" and not a time. A
    // '%' that ends the format is too short for this test and is copied as it stands further down.
    if (rest.size() >= 2) {
      const char letter = rest[1];
      if (letter == 'm' || letter == 's' || letter == 'T' || letter == '%') {
        append_directive(out, entry, letter);
        rest.remove_prefix(2);
        continue;
      }
    }
    // A closing brace makes this a directive even when its argument is unknown: "%t{%m}" is
    // written back whole, with the %m inside left alone. Without the brace, as in "%t{%m", only
    // the '%' is copied and the scan goes on to expand %m.
    if (auto time = directive_argument(rest, TIME_PREFIX)) {
      append_time(out, entry.timestamp, time->argument);
      rest = time->rest;
    } else if (auto level = directive_argument(rest, LEVEL_PREFIX)) {
      append_level(out, entry.level, level->argument);
      rest = level->rest;
    } else {
      // Not a directive: the '%' stands for itself and what follows is ordinary text, so a
      // directive further on is still expanded.
      out.push_back('%');
      rest.remove_prefix(1);
    }
  }
}

// Both parts of the result are views into the format. For "%t{ms} x" and the time prefix they are
// "ms" and " x".
std::optional<DirectiveArgument> directive_argument(std::string_view rest,
                                                    std::string_view prefix) {
  if (rest.size() < prefix.size() || rest.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  const std::string_view behind = rest.substr(prefix.size());
  const std::size_t close = behind.find('}');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return DirectiveArgument{behind.substr(0, close), behind.substr(close + 1)};
}

std::optional<std::string> format_utc(std::int64_t millis) {
  std::string out;
  if (!append_utc(out, millis)) {
    return std::nullopt;
  }
  return out;
}

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date, counting in 400-year eras that start on
// March 1st so that the leap day falls at the end of each era's year. Exact over the whole int64
// range of days that a millisecond timestamp can reach.
CivilDate civil_from_days(std::int64_t days) {
  constexpr std::int64_t DAYS_FROM_ERA_START_TO_EPOCH = 719468;  // 0000-03-01 .. 1970-01-01
  constexpr std::int64_t DAYS_PER_ERA = 146097;
  const std::int64_t z = days + DAYS_FROM_ERA_START_TO_EPOCH;
  // Division rounds toward zero, so a negative z is shifted first to get the floor: z = -1 gives
  // -146097 / 146097 = -1, which makes day_of_era 146096, the last day of the era before.
  const std::int64_t era = (z >= 0 ? z : z - (DAYS_PER_ERA - 1)) / DAYS_PER_ERA;
  const std::int64_t day_of_era = z - era * DAYS_PER_ERA;  // 0..146096
  // The terms take out the leap days passed so far, so that dividing by 365 gives the year. On an
  // era's last day 146096 - 100 + 4 - 1 = 145999 yields 399; without the last term it would yield
  // 400.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;  // 0..399
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // 0..365
  // Five months from March take 153 days, so a linear formula finds the month without a table. For
  // 1970-01-01, day_of_era is 135080, year_of_era 369 and day_of_year 306, which gives
  // month_from_march 10, hence January, and day 1.
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;           // 0..11
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  // January and February end a year that began in March, so they belong to the next calendar year:
  // 369 + 4 * 400 + 1 = 1970.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

// Floor division: the remainder is never negative, so times before 1970 count back from the
// day's and the second's start.
struct Split {
  std::int64_t quotient;
  std::int64_t remainder;
};
Split floor_divide(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  std::int64_t remainder = value % divisor;
  if (remainder < 0) {
    quotient -= 1;
    remainder += divisor;
  }
  return Split{quotient, remainder};
}

void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto length = static_cast<std::size_t>(end - digits);
  if (length < width) {
    out.append(width - length, '0');
  }
  out.append(digits, length);
}

// Four digits for 0..9999; any other year carries its sign and at least four digits.
void append_year(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    append_padded(out, static_cast<std::uint64_t>(year), 4);
    return;
  }
  out.push_back(year < 0 ? '-' : '+');
  // Negating after the conversion to unsigned is defined even for the smallest int64, where -year
  // would overflow. Year -44 is written "-0044".
  const std::uint64_t magnitude =
      year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  append_padded(out, magnitude, 4);
}

bool append_utc(std::string& out, std::int64_t millis) {
  // For -1 ms this gives second -1 with 999 ms left over, then day -1 with 86399 seconds left
  // over: 1969-12-31 23:59:59.999.
  const Split seconds = floor_divide(millis, 1000);
  const Split days = floor_divide(seconds.quotient, 86400);
  const CivilDate date = civil_from_days(days.quotient);
  // Tested before the first append, so that a refusal leaves `out` untouched and append_time can
  // write the plain milliseconds instead.
  if (date.year < UTC_MIN_YEAR || date.year > UTC_MAX_YEAR) {
    return false;
  }
  const auto second_of_day = static_cast<std::uint64_t>(days.remainder);
  append_year(out, date.year);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  out.push_back(' ');
  append_padded(out, second_of_day / 3600, 2);
  out.push_back(':');
  append_padded(out, second_of_day / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, second_of_day % 60, 2);
  out.push_back('.');
  append_padded(out, static_cast<std::uint64_t>(seconds.remainder), 3);
  out.append(UTC_SUFFIX);
  return true;
}

void append_decimal(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_directive(std::string& out, const LogEntry& entry, char letter) {
  switch (letter) {
    case 'm':
      out.append(entry.message);
      break;
    case 's':
      out.append(entry.source);
      break;
    case 'T':
      for (std::size_t i = 0; i < entry.tags.size(); ++i) {
        if (i > 0) out.append(TAG_SEPARATOR);
        out.append(entry.tags[i]);
      }
      break;
    // Reached for "%%". The caller's letter test and this switch must list the same letters: one
    // added only there would print a '%' here.
    default:
      out.push_back('%');
      break;
  }
}

// An argument we do not know leaves the directive in the line as it was written.
void append_unknown(std::string& out, std::string_view prefix, std::string_view argument) {
  out.append(prefix).append(argument).push_back('}');
}

void append_time(std::string& out, std::int64_t millis, std::string_view argument) {
  if (argument == "s") {
    append_decimal(out, millis / 1000);  // toward zero, unlike the calendar form
  } else if (argument == "ms") {
    append_decimal(out, millis);
  } else if (argument == "utc") {
    if (!append_utc(out, millis)) {
      append_decimal(out, millis);
    }
  } else {
    append_unknown(out, TIME_PREFIX, argument);
  }
}

void append_level(std::string& out, std::int32_t level, std::string_view argument) {
  if (argument == "n") {
    append_decimal(out, level);
  } else if (argument == "h") {
    out.append(level_name(level));
  } else {
    append_unknown(out, LEVEL_PREFIX, argument);
  }
}

}  // namespace

}  // namespace varuzova
