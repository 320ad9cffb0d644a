/*
 * Checks the syslog parser from whole messages down to its helpers. A table of named cases drives
 * one parameterized test, which compares the entry built from each input with the expected one or
 * expects no entry at all. A sweep over facilities and severities covers the 192 priority values
 * from 0 to 191, and the remaining tests call each helper directly. The helpers return views, so
 * every input here has to stay alive until its comparison is done. The time is passed in as a
 * constant, so no result depends on the clock.
 */
#include "varuzova/source/syslog_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace varuzova {

// Readable failure output for the helper results.
static void PrintTo(const Rfc3164Message& m, std::ostream* os) {
  *os << "{host=" << ::testing::PrintToString(m.host) << ", app=" << ::testing::PrintToString(m.app)
      << ", message=" << ::testing::PrintToString(m.message) << "}";
}
// These overloads stand outside the unnamed namespace below because gtest finds PrintTo by
// argument-dependent lookup, which searches varuzova, where the structs live, but does not look
// into an unnamed namespace nested there. Moved inside it, they would no longer be found and
// failures would print raw bytes.
static void PrintTo(const TaggedMessage& m, std::ostream* os) {
  *os << "{app=" << ::testing::PrintToString(m.app)
      << ", message=" << ::testing::PrintToString(m.message) << "}";
}
static void PrintTo(const FirstWord& w, std::ostream* os) {
  *os << "{word=" << ::testing::PrintToString(w.word)
      << ", rest=" << ::testing::PrintToString(w.rest) << "}";
}

namespace {

using std::nullopt;
using std::string;
using ::testing::ElementsAreArray;

// This one and the next two count as blanks and are trimmed like a space, though each takes two or
// three bytes; BOM does not count and stays in the message.
const string NEL = "\xC2\x85";
const string NBSP = "\xC2\xA0";
const string IDEOGRAPHIC_SPACE = "\xE3\x80\x80";
const string BOM = "\xEF\xBB\xBF";
// Takes the place of invalid UTF-8. In the bytes 61 C0 AF 62 E2 82, C0 and AF give one mark each,
// while the cut-off sequence E2 82 gives a single one, so the result is "a", two marks, "b", one
// mark.
const string FFFD = "\xEF\xBF\xBD";
// Together with EURO this shows that the tag limit counts bytes: 24 of these make 48 bytes and
// still form a tag, while 17 of EURO are fewer characters but 51 bytes and do not.
const string E_ACUTE = "\xC3\xA9";   // 2 bytes
const string EURO = "\xE2\x82\xAC";  // 3 bytes

// Passed in as the current time and expected back unchanged in each entry.
constexpr std::int64_t NOW = 1'717'171'717'171;

string repeat(const string& piece, int times) {
  string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Holds just what differs between cases; the nil uuid, the time and the empty payloads are the
// same for every entry and are checked in the test body.
struct Expected {
  string source;
  std::vector<string> tags;
  std::int32_t level;
  string message;
};

struct ParseCase {
  string name;
  string input;
  std::optional<Expected> expected;  // none: no entry at all
};

// The case's name alone: test runners show the printed parameter in every test's name.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

// The fixture has no state, so cases can run alone and in any order.
class ParseSyslogMessage : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSyslogMessage, BuildsTheEntry) {
  const ParseCase& c = GetParam();
  const std::optional<LogEntry> entry = parse_syslog_message(c.input, NOW);
  // Has to be fatal: past this line both sides are present or both absent, so one check of entry
  // is enough before either is dereferenced.
  ASSERT_EQ(entry.has_value(), c.expected.has_value());
  if (!entry) return;
  EXPECT_EQ(entry->source, c.expected->source);
  EXPECT_THAT(entry->tags, ElementsAreArray(c.expected->tags));
  EXPECT_EQ(entry->level, c.expected->level);
  EXPECT_EQ(entry->message, c.expected->message);
  EXPECT_EQ(entry->uuid, runtime::Uuid::nil());
  EXPECT_EQ(entry->timestamp, NOW);
  EXPECT_TRUE(entry->payloads.empty());
}

// Built by a function so that local lists and the helper below can shorten the table; each case
// owns copies of them, and nothing refers to the locals after the return.
std::vector<ParseCase> parse_cases() {
  const std::vector<string> user = {"facility:user"};
  const std::vector<string> local4 = {"facility:local4"};
  const std::vector<string> none;
  // A case in which nothing is recognised: the whole input becomes the message, with no tags,
  // level 0 and the plain source "Syslog".
  const auto bare = [&](string name, string input) {
    // Copied before input is moved into the case, because the braces are evaluated left to right
    // and input may be empty by the time Expected is built.
    string message = input;
    return ParseCase{std::move(name), std::move(input), Expected{"Syslog", none, 0, message}};
  };
  // A priority is facility * 8 + severity: 165 is 20 * 8 + 5, so local4 at level 0, and 34 is 4 *
  // 8 + 2, so auth at level 200. The two wrapping cases would both come out as 13 in a narrow
  // integer, since 269 - 256 = 13 and 4294967309 - 4294967296 = 13. Text that starts with digits
  // needs five single spaces to read as RFC 5424: they delimit six fields, the third being the
  // host and the fourth the app, and two adjacent spaces enclose an empty field.
  return {
      // Worked examples.
      {"rfc5424", "<165>1 2024-01-02T03:04:05Z host1 app1 42 ID7 [ex a=1] hello world",
       Expected{"Syslog/host1/app1", local4, 0, "hello world"}},
      {"rfc3164", "<13>Feb 5 17:32:18 host2 sshd[42]: Accepted key",
       Expected{"Syslog/host2/sshd", user, 0, "Accepted key"}},
      {"bare_tag", "hello: world", Expected{"Syslog/hello", none, 0, "world"}},
      {"rfc5424_five_spaces", "<34>1 TS host - - -",
       Expected{"Syslog/host", {"facility:auth"}, 200, ""}},
      {"digits_first_too_few_spaces", "<14>1 short message",
       Expected{"Syslog", user, 0, "1 short message"}},
      {"pri_alone", "<191>", Expected{"Syslog", {"facility:local7"}, -100, ""}},
      bare("pri_overflow", "<999>test"),
      {"empty_app", "<13>[12]: text", Expected{"Syslog/", user, 0, "text"}},
      {"nil_host", "<13>Jan 1 00:00:00 - tag: text", Expected{"Syslog/tag", user, 0, "text"}},
      {"digits_first_without_pri", "2024 is a good year for all of us",
       Expected{"Syslog/a/good", none, 0, "all of us"}},

      // PRI forms.
      {"pri_plus", "<+12>x", Expected{"Syslog", user, 100, "x"}},
      {"pri_leading_zero", "<012>x", Expected{"Syslog", user, 100, "x"}},
      {"pri_many_leading_zeros", "<0000000000000012>x", Expected{"Syslog", user, 100, "x"}},
      {"pri_zero", "<0>x", Expected{"Syslog", {"facility:kern"}, 200, "x"}},
      {"pri_seven", "<7>x", Expected{"Syslog", {"facility:kern"}, -100, "x"}},
      {"pri_first_close_taken", "<12>>x", Expected{"Syslog", user, 100, ">x"}},
      bare("pri_negative", "<-1>x"),
      bare("pri_plus_alone", "<+>x"),
      bare("pri_empty", "<>x"),
      bare("pri_above_191", "<192>x"),
      bare("pri_above_u8", "<256>x"),
      bare("pri_overflow_late", "<2560>x"),
      // values that wrap around to a valid PRI in 8 or in 32 bits
      bare("pri_wraps_8_bits", "<269>x"),
      bare("pri_wraps_32_bits", "<4294967309>x"),
      bare("pri_letter", "<1x>x"),
      bare("pri_two_signs", "<++12>x"),
      bare("pri_blank", "< 12>x"),
      bare("pri_unclosed", "<12"),
      {"pri_then_blank_kept", "<13> just text", Expected{"Syslog", user, 0, " just text"}},
      {"pri_then_blank_tag", "<13> app : text", Expected{"Syslog/app", user, 0, "text"}},

      // Cleaning: line ends, NUL, trimming with the Unicode set, lossy UTF-8.
      {"empty", "", nullopt},
      {"lone_line_feed", "\n", nullopt},
      {"blanks_then_nul", string("  \0\0", 4), nullopt},
      {"line_end_mix", string("\r\n\0\r\n", 5), nullopt},
      {"wide_blanks_only", " \t" + NEL + IDEOGRAPHIC_SPACE + "\n", nullopt},
      {"line_ends_removed", string("abc\r\n\0\r", 7), Expected{"Syslog", none, 0, "abc"}},
      {"nul_before_blank_kept", string("abc\0 ", 5),
       Expected{"Syslog", none, 0, string("abc\0", 4)}},
      {"inner_nul_kept", string("abc\0def\n", 8),
       Expected{"Syslog", none, 0, string("abc\0def", 7)}},
      {"nel_and_ideographic_space_trimmed", NEL + NBSP + "hello" + IDEOGRAPHIC_SPACE,
       Expected{"Syslog", none, 0, "hello"}},
      bare("bom_is_not_blank", BOM + "hi"),
      {"invalid_utf8_replaced", "a\xC0\xAF\x62\xE2\x82",
       Expected{"Syslog", none, 0, "a" + FFFD + FFFD + "b" + FFFD}},
      {"invalid_utf8_in_header", "<13>Feb 5 17:32:18 h\xFF app: x",
       Expected{"Syslog/h" + FFFD + "/app", user, 0, "x"}},

      // RFC 5424 fields and structured data.
      {"rfc5424_nil_host_and_app", "<165>1 TS - - - - - msg", Expected{"Syslog", local4, 0, "msg"}},
      {"rfc5424_app_only", "<165>1 TS - app - - - msg", Expected{"Syslog/app", local4, 0, "msg"}},
      {"rfc5424_double_space_empty_field", "<165>1  TS host app - msg text",
       Expected{"Syslog/TS/host", local4, 0, "msg text"}},
      {"rfc5424_spaces_in_message_kept", "<165>1 TS h a - - - two  spaces",
       Expected{"Syslog/h/a", local4, 0, "two  spaces"}},
      {"sd_nil_without_space", "<165>1 TS h a - - -hello",
       Expected{"Syslog/h/a", local4, 0, "hello"}},
      {"sd_bracket_in_quotes", "<165>1 TS h a - - [ex a=\"x]y\"] hello",
       Expected{"Syslog/h/a", local4, 0, "hello"}},
      {"sd_escaped_quote", "<165>1 TS h a - - [ex a=\"x\\\"]y\"] hello",
       Expected{"Syslog/h/a", local4, 0, "hello"}},
      {"sd_several", "<165>1 TS h a - - [a x=\"1\"][b y=\"]\"] [c] msg [not sd]",
       Expected{"Syslog/h/a", local4, 0, "msg [not sd]"}},
      {"sd_unterminated", "<165>1 TS h a - - [ex a=\"1] hello",
       Expected{"Syslog/h/a", local4, 0, "[ex a=\"1] hello"}},
      {"sd_unterminated_after_element", "<165>1 TS h a - - [ex a=\"1\"] [ex b=2 hello",
       Expected{"Syslog/h/a", local4, 0, "[ex b=2 hello"}},
      {"rfc5424_bom_kept", "<165>1 TS h a - - [ex] " + BOM + "hi",
       Expected{"Syslog/h/a", local4, 0, BOM + "hi"}},

      // RFC 3164 header tests.
      {"rfc3164_two_blanks_after_month", "<13>Feb  5 17:32:18 host2 sshd[42]: Accepted key",
       Expected{"Syslog/host2/sshd", user, 0, "Accepted key"}},
      {"rfc3164_free_group_lengths", "<13>Feb 5 1:2:345 host app: x",
       Expected{"Syslog/host/app", user, 0, "x"}},
      {"rfc3164_without_tag", "<13>Feb 5 17:32:18 host2 just text",
       Expected{"Syslog/host2", user, 0, "just text"}},
      {"rfc3164_lower_case_month", "<13>jan 1 00:00:00 host app: msg",
       Expected{"Syslog", user, 0, "jan 1 00:00:00 host app: msg"}},
      {"rfc3164_time_two_groups", "<13>Feb 5 17:32 host app: msg",
       Expected{"Syslog", user, 0, "Feb 5 17:32 host app: msg"}},
      {"rfc3164_time_four_groups", "<13>Feb 5 17:32:18:01 host app: msg",
       Expected{"Syslog", user, 0, "Feb 5 17:32:18:01 host app: msg"}},
      {"rfc3164_without_host", "<13>Feb 5 17:32:18", Expected{"Syslog", user, 0, "Feb 5 17:32:18"}},

      // The tag rule; lengths are bytes.
      {"tag_48_bytes", "<13>" + repeat("a", 48) + ": text",
       Expected{"Syslog/" + repeat("a", 48), user, 0, "text"}},
      {"tag_49_bytes", "<13>" + repeat("a", 49) + ": text",
       Expected{"Syslog", user, 0, repeat("a", 49) + ": text"}},
      {"tag_48_bytes_two_byte_chars", repeat(E_ACUTE, 24) + ": text",
       Expected{"Syslog/" + repeat(E_ACUTE, 24), none, 0, "text"}},
      bare("tag_17_chars_51_bytes", repeat(EURO, 17) + ": text"),
      bare("tag_with_blank", "my app: text"),
      bare("tag_with_no_break_space", "my" + NBSP + "app: text"),
  };
}

// gtest takes the case name as part of the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ParseSyslogMessage, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return info.param.name; });

// Walks all 24 facilities with all 8 severities, so the inputs run from <0> to <191>, the highest
// priority accepted.
TEST(SyslogFacilities, NamedAndSeveritiesMappedToLevels) {
  // The position in this list is the facility number.
  const std::vector<string> names = {"kern",   "user",   "mail",   "daemon", "auth",     "syslog",
                                     "lpr",    "news",   "uucp",   "cron",   "authpriv", "ftp",
                                     "ntp",    "audit",  "alert",  "clock",  "local0",   "local1",
                                     "local2", "local3", "local4", "local5", "local6",   "local7"};
  // Indexed by severity: 0 to 3 share the top level, 4 is in between, 5 and 6 are both 0, and 7 is
  // below zero.
  const std::vector<std::int32_t> levels = {200, 200, 200, 200, 100, 0, 0, -100};
  for (unsigned facility = 0; facility < names.size(); ++facility) {
    for (unsigned severity = 0; severity < 8; ++severity) {
      // For example, facility 4 with severity 2 gives "<34>x".
      const string input = "<" + std::to_string(facility * 8 + severity) + ">x";
      const auto entry = parse_syslog_message(input, NOW);
      ASSERT_TRUE(entry) << input;
      EXPECT_THAT(entry->tags, ElementsAreArray({"facility:" + names[facility]})) << input;
      EXPECT_EQ(entry->level, levels[severity]) << input;
    }
  }
}

// The 25 White_Space characters, and characters that other definitions of blank include.
const std::vector<string> WHITE_SPACE = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};
// The NUL entry needs its explicit length; built from the bare literal it would be an empty string
// and test nothing.
const std::vector<string> NOT_WHITE_SPACE = {
    string("\0", 1), "\x1C",         "\x1F",         "\x7F",         "\xC2\x84",    "\xE1\xA0\x8E",
    "\xE2\x80\x8B",  "\xE2\x80\x8C", "\xE2\x81\xA0", "\xE3\x80\x81", "\xEF\xBB\xBF"};

TEST(SplitFirstWord, SplitsAndTrimsAtEveryWhiteSpaceCharacterOnly) {
  for (const string& ws : WHITE_SPACE) {
    // Blanks in front are skipped and the pair in the middle is swallowed whole, but the one at
    // the end belongs to the rest and must survive.
    const string text = ws + "a" + ws + ws + "b" + ws;
    // The expected view points into a temporary string, which lives until the comparison,
    // including its failure text, has been made.
    EXPECT_EQ(split_first_word(text), (FirstWord{"a", "b" + ws})) << ::testing::PrintToString(ws);
  }
  for (const string& other : NOT_WHITE_SPACE) {
    // If one of these were taken for a blank, the word would come back shorter than the whole
    // text.
    const string text = other + "a" + other + "b";
    EXPECT_EQ(split_first_word(text), (FirstWord{text, ""})) << ::testing::PrintToString(other);
  }
}

TEST(SplitFirstWord, Table) {
  EXPECT_EQ(split_first_word(""), (FirstWord{"", ""}));
  EXPECT_EQ(split_first_word("   "), (FirstWord{"", ""}));
  EXPECT_EQ(split_first_word("word"), (FirstWord{"word", ""}));
  // Inner and trailing blanks of the rest are kept; only its start is trimmed.
  EXPECT_EQ(split_first_word("  word  rest  more  "), (FirstWord{"word", "rest  more  "}));
}

TEST(OptionalHeaderField, Table) {
  EXPECT_EQ(optional_header_field(""), nullopt);
  EXPECT_EQ(optional_header_field("  "), nullopt);
  EXPECT_EQ(optional_header_field("-"), nullopt);
  // Trimming comes before the test for "-", so a dash among blanks is absent too.
  EXPECT_EQ(optional_header_field("\t- "), nullopt);
  // Only a single dash means absent; two are an ordinary value.
  EXPECT_EQ(optional_header_field("--"), "--");
  EXPECT_EQ(optional_header_field(" x y "), "x y");
}

TEST(ParseRfc3164Tag, Table) {
  using T = TaggedMessage;
  EXPECT_EQ(parse_rfc3164_tag(""), (T{nullopt, ""}));
  EXPECT_EQ(parse_rfc3164_tag("no colon"), (T{nullopt, "no colon"}));
  // Nothing but a blank stands before the colon, so there is no tag, and the text comes back with
  // its leading blank.
  EXPECT_EQ(parse_rfc3164_tag(" : x"), (T{nullopt, " : x"}));
  EXPECT_EQ(parse_rfc3164_tag("app:x"), (T{"app", "x"}));
  // The first colon ends the tag; later colons and trailing blanks belong to the message.
  EXPECT_EQ(parse_rfc3164_tag("app:  x: y  "), (T{"app", "x: y  "}));
  // Blanks around the tag are trimmed and the app ends at the first bracket, so both bracketed
  // parts vanish.
  EXPECT_EQ(parse_rfc3164_tag(" app[1][2] : x"), (T{"app", "x"}));
  // The tag is there but nothing precedes its bracket, so the app is an empty string and not
  // absent.
  EXPECT_EQ(parse_rfc3164_tag("[1]: x"), (T{"", "x"}));
  EXPECT_EQ(parse_rfc3164_tag(IDEOGRAPHIC_SPACE + "app" + NEL + ": x"), (T{"app", "x"}));
  EXPECT_EQ(parse_rfc3164_tag(" a b: c"), (T{nullopt, " a b: c"}));
}

TEST(ParseRfc3164, Table) {
  using M = Rfc3164Message;
  EXPECT_EQ(parse_rfc3164("Feb 5 17:32:18 host2 sshd[42]: Accepted key"),
            (M{"host2", "sshd", "Accepted key"}));
  // Seconds of 60 pass because the time is only checked for three groups of digits, not for their
  // range.
  EXPECT_EQ(parse_rfc3164("Dec 31 23:59:60 - tag: text"), (M{nullopt, "tag", "text"}));
  // A header that ends right after the host is still complete; the message is then empty.
  EXPECT_EQ(parse_rfc3164("Feb 5 17:32:18 host"), (M{"host", nullopt, ""}));
  // A failed header hands the text to the tag rule exactly as it came, blanks and all.
  EXPECT_EQ(parse_rfc3164("  Febr 5 17:32:18 host app: x"),
            (M{nullopt, nullopt, "  Febr 5 17:32:18 host app: x"}));
  // An empty group between the colons spoils the time, just as the letter does in the next case.
  EXPECT_EQ(parse_rfc3164("Feb 5 17::18 host x"), (M{nullopt, nullopt, "Feb 5 17::18 host x"}));
  EXPECT_EQ(parse_rfc3164("Feb 5 17:32:1x host x"), (M{nullopt, nullopt, "Feb 5 17:32:1x host x"}));
  // The header fails here, but the tag rule applied afterwards still finds an app.
  EXPECT_EQ(parse_rfc3164(" foo: bar"), (M{nullopt, "foo", "bar"}));
}

// Brackets nest outside quotes, so "[a [b] c] x" leaves "x", but inside quotes they do not count.
// A backslash disarms the next character in both places: "[a \] b] x" closes at the second
// bracket, while in a value ending in two backslashes the quote after them still closes it. The
// dash and the elements are alternatives, so after "- " an element stays in the message.
TEST(StripStructuredData, Table) {
  const std::vector<std::pair<string, string>> cases = {
      {"", ""},
      {"   ", ""},
      {"-", ""},
      {"-x", "x"},
      {" - x", "x"},
      {"- [a] x", "[a] x"},
      {"[a]", ""},
      {"[a]x", "x"},
      {"[a] [b]  x y", "x y"},
      {"x [a]", "x [a]"},
      {"[a [b] c] x", "x"},
      {"[a b=\"]\"] x", "x"},
      {"[a b=\"[\"] x", "x"},
      {"[a b=\"\\\"]\"] x", "x"},
      {"[a b=\"x\\\\\"] x", "x"},
      {"[a \\] b] x", "x"},
      {"  [a", "[a"},
      {"[a] [b", "[b"},
      {"[a\\]", "[a\\]"},
      {"[a b=\"]\"", "[a b=\"]\""},
  };
  // The pairs own their strings, so the returned view stays valid for the comparison.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(strip_structured_data(text), message) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace varuzova
