/*
 * Checks how a log entry becomes text: the expansion of '%' directives in a format, the splitter
 * for a directive's braced argument, and the UTC calendar behind %t{utc}. The format cases share
 * one fixed entry and override single fields, so an expected text shows what its case changes. The
 * calendar is compared with std::chrono over the years that library covers, and with fixed
 * millisecond values at the wider limits of format_utc.
 */
#include "varuzova/sink/render.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "varuzova/config.h"

namespace varuzova {
namespace {

constexpr std::int64_t WORKED_MILLIS = 1704164645678;  // 2024-01-02 03:04:05.678 UTC
// Each YEAR_ constant is the first millisecond of its year, so subtracting 1 gives the last
// millisecond of the year before. format_utc accepts a half-open range, from YEAR_MINUS_262143
// inclusive to YEAR_262143 exclusive.
constexpr std::int64_t YEAR_10000 = 253402300800000;
constexpr std::int64_t YEAR_0 = -62167219200000;
constexpr std::int64_t YEAR_262143 = 8210266876800000;
constexpr std::int64_t YEAR_MINUS_262143 = -8334601228800000;
constexpr std::int64_t INT64_LOW = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t INT64_HIGH = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t INT32_LOW = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t INT32_HIGH = std::numeric_limits<std::int32_t>::max();

LogEntry worked_entry() {
  LogEntry entry;
  entry.timestamp = WORKED_MILLIS;
  entry.source = "Syslog/h/app";
  entry.level = 0;
  entry.message = "hi";
  entry.tags = {"facility:user"};
  return entry;
}

// An unset field keeps the worked entry's value. The optional lets a case ask for an empty message
// or an empty tag list, which is not the same as asking for no change.
struct Case {
  std::string format;
  std::string expected;
  std::optional<std::int64_t> timestamp = std::nullopt;
  std::optional<std::int32_t> level = std::nullopt;
  std::optional<std::vector<std::string>> tags = std::nullopt;
  std::optional<std::string> message = std::nullopt;
};

// A format is read once, left to right. In %%%m the first two signs give one '%' and the rest is
// %m, hence %hi. When a brace never closes, reading goes on behind the '%', so %t{utc %m still
// expands its %m. A closed brace with an unknown argument is copied whole, so the %m inside %t{ %m
// } stays as written.
TEST(RenderEntry, Table) {
  const std::string D{DEFAULT_TEXT_FILE_FORMAT};
  // At -1500 the two time forms round differently: %t{s} cuts toward zero and gives -1, while the
  // calendar floors to second -2 with 500 ms left over, hence 23:59:58.500 on the last day of
  // 1969.
  const std::vector<Case> cases = {
      {D, "[2024-01-02 03:04:05.678 UTC] [Syslog/h/app] [INFO] hi {facility:user}"},
      {"plain text, no directive", "plain text, no directive"},
      {"", ""},
      {"%m%s%m", "hiSyslog/h/apphi"},
      // '%' escapes and lone percents
      {"%%m", "%m"},
      {"%%%m", "%hi"},
      {"%%t{s}", "%t{s}"},
      {"100%", "100%"},
      {"%", "%"},
      {"%%", "%"},
      // not directives: copied as written
      {"%x %M %t %l %S", "%x %M %t %l %S"},
      {"%t{utc", "%t{utc"},
      {"%t{utc %m", "%t{utc hi"},
      {"%l{", "%l{"},
      {"%t{}", "%t{}"},
      {"%t{UTC}", "%t{UTC}"},
      {"%t{MS}", "%t{MS}"},
      {"%t{ utc}", "%t{ utc}"},
      {"%l{H}", "%l{H}"},
      {"%l{}", "%l{}"},
      {"%l{s}", "%l{s}"},
      {"%t{n}", "%t{n}"},
      {"%t{ %m }", "%t{ %m }"},
      {"%t{a{b}c}", "%t{a{b}c}"},
      {"%t{s}}", "1704164645}"},
      {"%t{s}%t{ms}", "17041646451704164645678"},
      // seconds toward zero, the calendar by floor division
      {"%t{s}", "-1", -1500},
      {"%t{ms}", "-1500", -1500},
      {"%t{utc}", "1969-12-31 23:59:58.500 UTC", -1500},
      {"%t{s}", "0", -1},
      {"%t{utc}", "1969-12-31 23:59:59.999 UTC", -1},
      {"%t{utc}", "1970-01-01 00:00:00.000 UTC", 0},
      {"%t{utc}", "2000-02-29 12:00:00.001 UTC", 951825600001},
      {"%t{utc}", "1900-03-01 00:00:00.000 UTC", -2203891200000},
      // years: four digits for 0..9999, signed otherwise
      {"%t{utc}", "9999-12-31 23:59:59.999 UTC", YEAR_10000 - 1},
      {"%t{utc}", "+10000-01-01 00:00:00.000 UTC", YEAR_10000},
      {"%t{utc}", "0000-01-01 00:00:00.000 UTC", YEAR_0},
      {"%t{utc}", "-0001-12-31 23:59:59.999 UTC", YEAR_0 - 1},
      // outside the calendar's years: the millisecond number
      {"%t{utc}", "+262142-12-31 23:59:59.999 UTC", YEAR_262143 - 1},
      {"%t{utc}", "8210266876800000", YEAR_262143},
      {"%t{utc}", "-262143-01-01 00:00:00.000 UTC", YEAR_MINUS_262143},
      {"%t{utc}", "-8334601228800001", YEAR_MINUS_262143 - 1},
      {"%t{utc}", "-9223372036854775808", INT64_LOW},
      {"%t{utc}", "9223372036854775807", INT64_HIGH},
      {"%t{s} %t{ms}", "-9223372036854775 -9223372036854775808", INT64_LOW},
      // level names at each band's edges, and as numbers
      {"%l{h}", "TRACE", std::nullopt, INT32_LOW},
      {"%l{h}", "TRACE", std::nullopt, -101},
      {"%l{h}", "DEBUG", std::nullopt, -100},
      {"%l{h}", "DEBUG", std::nullopt, -1},
      {"%l{h}", "INFO", std::nullopt, 0},
      {"%l{h}", "INFO", std::nullopt, 99},
      {"%l{h}", "WARN", std::nullopt, 100},
      {"%l{h}", "WARN", std::nullopt, 199},
      {"%l{h}", "ERROR", std::nullopt, 200},
      {"%l{h}", "ERROR", std::nullopt, INT32_HIGH},
      {"%l{n}", "-2147483648", std::nullopt, INT32_LOW},
      {"%l{n}", "2147483647", std::nullopt, INT32_HIGH},
      {"%l{n}", "0", std::nullopt, 0},
      {"%l{n}", "-100", std::nullopt, -100},
      // tags
      {"{%T}", "{}", std::nullopt, std::nullopt, std::vector<std::string>{}},
      {"%T", "a, b", std::nullopt, std::nullopt, std::vector<std::string>{"a", "b"}},
      {"%T", "a%m, ", std::nullopt, std::nullopt, std::vector<std::string>{"a%m", ""}},
      // values are written unchanged, never expanded again
      {"%m", "a\nb\n", std::nullopt, std::nullopt, std::nullopt, "a\nb\n"},
      {"<%m>", "<%s %t{utc}>", std::nullopt, std::nullopt, std::nullopt, "%s %t{utc}"},
      {"[%m]", "[]", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    LogEntry entry = worked_entry();
    if (c.timestamp) entry.timestamp = *c.timestamp;
    if (c.level) entry.level = *c.level;
    if (c.tags) entry.tags = *c.tags;
    if (c.message) entry.message = *c.message;
    EXPECT_EQ(render_entry(c.format, entry), c.expected)
        << "format " << c.format << ", timestamp " << entry.timestamp << ", level " << entry.level;
  }
}

TEST(RenderEntry, BytesPassThroughUnchanged) {
  // A format or a value may hold any bytes, NUL included; only '%' sequences are looked at.
  LogEntry entry = worked_entry();
  // The length is passed because construction from the bare literal would end at the NUL. The 4
  // bytes are a, NUL, b and 0xff.
  entry.message = std::string("a\0b\xff", 4);
  const std::string format("\x01%m\0%", 5);
  // The literal is split so that \x01 ends before the a, since a hex escape takes in every hex
  // digit after it. The 7 bytes are the leading 0x01, the message's 4, the format's NUL and its
  // lone final '%'.
  EXPECT_EQ(render_entry(format, entry), std::string("\x01"
                                                     "a\0b\xff"
                                                     "\0%",
                                                     7));
}

// The prefix must match at the start, case included, and the argument ends at the first '}':
// "%t{a}b}" gives "a" and leaves "b}". An empty argument is still a match; a missing '}' is none.
TEST(DirectiveArgument, Table) {
  struct Arg {
    std::string rest;
    std::string prefix;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Arg> cases = {
      {"%t{utc} x", "%t{", std::pair<std::string, std::string>{"utc", " x"}},
      {"%t{}", "%t{", std::pair<std::string, std::string>{"", ""}},
      {"%t{a}b}", "%t{", std::pair<std::string, std::string>{"a", "b}"}},
      {"%l{h}", "%l{", std::pair<std::string, std::string>{"h", ""}},
      {"%l{h}", "%t{", std::nullopt},
      {"%t{utc", "%t{", std::nullopt},
      {"%t{", "%t{", std::nullopt},
      {"%t", "%t{", std::nullopt},
      {"", "%t{", std::nullopt},
      {"%T{s}", "%t{", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = directive_argument(c.rest, c.prefix);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.rest;
    if (got) {
      EXPECT_EQ(got->argument, c.expected->first) << c.rest;
      EXPECT_EQ(got->rest, c.expected->second) << c.rest;
    }
  }
}

// The calendar against the standard library's, which covers the years -32767..32767.
std::string expected_date(std::int64_t days) {
  using namespace std::chrono;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(date.year());
  char text[32];
  // Mirrors the year format under test: 0 to 9999 take four digits without a sign, others a sign
  // and at least four digits, so -1 becomes -0001 and 10000 becomes +10000.
  if (y >= 0 && y <= 9999) {
    std::snprintf(text, sizeof text, "%04d", y);
  } else {
    std::snprintf(text, sizeof text, "%c%04d", y < 0 ? '-' : '+', y < 0 ? -y : y);
  }
  char rest[16];
  std::snprintf(rest, sizeof rest, "-%02u-%02u", static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return std::string(text) + rest;
}

// Tests both ends of a day, where a wrong rounding of negative times would show: day -1 runs from
// -86400000 to -1, and both must fall on 1969-12-31.
void expect_day_matches(std::int64_t days) {
  constexpr std::int64_t DAY = 86400000;
  const auto first = format_utc(days * DAY);
  const auto last = format_utc(days * DAY + DAY - 1);
  ASSERT_TRUE(first && last) << days;
  const std::string date = expected_date(days);
  ASSERT_EQ(*first, date + " 00:00:00.000 UTC") << days;
  ASSERT_EQ(*last, date + " 23:59:59.999 UTC") << days;
}

TEST(FormatUtc, AgreesWithTheStandardCalendar) {
  using namespace std::chrono;
  auto first_day = [](int y) -> std::int64_t {
    return sys_days{year{y} / 1 / 1}.time_since_epoch().count();
  };
  // Every day around the epoch, around year 0 and across the century rules of 1600..2400 in
  // leap-relevant stretches; strides across the standard calendar's whole range.
  const std::vector<std::pair<int, int>> dense = {{1960, 2040}, {-4, 4},      {1599, 1601},
                                                  {1699, 1701}, {2399, 2401}, {-401, -399}};
  // The end year is excluded: {1699, 1701} walks 1699 and 1700, a century year without February
  // 29, while {1599, 1601} reaches 1600, which has one.
  for (const auto& [from, to] : dense) {
    for (std::int64_t d = first_day(from); d < first_day(to); ++d) {
      expect_day_matches(d);
    }
  }
  const std::int64_t low = sys_days{year::min() / 1 / 1}.time_since_epoch().count();
  const std::int64_t high = sys_days{year::max() / 12 / 31}.time_since_epoch().count();
  // A stride of 2003 days, about five and a half years, keeps landing in other months and needs
  // some twelve thousand steps for the whole range.
  for (std::int64_t d = low; d <= high; d += 2003) {
    expect_day_matches(d);
  }
  expect_day_matches(low);
  // The stride need not land on the last day, so that day gets its own check.
  expect_day_matches(high);
}

TEST(FormatUtc, TheYearRangeEndsAreExact) {
  EXPECT_EQ(format_utc(YEAR_262143 - 1), "+262142-12-31 23:59:59.999 UTC");
  EXPECT_EQ(format_utc(YEAR_262143), std::nullopt);
  EXPECT_EQ(format_utc(YEAR_MINUS_262143), "-262143-01-01 00:00:00.000 UTC");
  EXPECT_EQ(format_utc(YEAR_MINUS_262143 - 1), std::nullopt);
}

}  // namespace
}  // namespace varuzova
