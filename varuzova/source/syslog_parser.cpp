#include "varuzova/source/syslog_parser.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "runtime/utf8.h"

namespace varuzova {

namespace {

constexpr std::string_view SOURCE_NAME = "Syslog";
constexpr std::string_view FACILITY_TAG_PREFIX = "facility:";
constexpr std::array<std::string_view, 16> FACILITY_NAMES = {
    "kern", "user", "mail",     "daemon", "auth", "syslog", "lpr",   "news",
    "uucp", "cron", "authpriv", "ftp",    "ntp",  "audit",  "alert", "clock"};
constexpr std::string_view LOCAL_FACILITY_PREFIX = "local";
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr unsigned PRI_MAX = 191;
constexpr unsigned SEVERITY_WITHOUT_PRI = 6;
constexpr std::size_t TAG_MAX_BYTES = 48;

struct Pri {
  std::optional<unsigned> value;
  std::string_view rest;
};

struct Header {
  std::optional<std::string_view> host;
  std::optional<std::string_view> app;
  std::string_view message;
};

std::string_view strip_line_end(std::string_view text);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::size_t find_whitespace(std::string_view text);
Pri read_pri(std::string_view text);
Header read_header(std::string_view rest);
bool is_digits(std::string_view text);
bool is_month(std::string_view word);
bool is_time(std::string_view word);
std::optional<std::size_t> element_end(std::string_view text);
LogEntry build_entry(const Header& header, std::optional<unsigned> pri, std::int64_t now_millis);
std::string cut_to(std::string& text, std::string_view view);

}  // namespace

std::optional<LogEntry> parse_syslog_message(std::string_view bytes, std::int64_t now_millis) {
  // Valid text, the usual case, is parsed where it lies and only the message is copied out;
  // anything else is decoded into a buffer of its own first.
  std::string decoded;
  const bool valid = runtime::is_valid_utf8(bytes);
  if (!valid) {
    decoded = runtime::lossy_utf8(bytes);
  }
  const std::string_view text = valid ? bytes : std::string_view(decoded);
  const std::string_view cleaned = trim(strip_line_end(text));
  if (cleaned.empty()) {
    return std::nullopt;
  }
  const Pri pri = read_pri(cleaned);
  const Header header = read_header(pri.rest);
  LogEntry entry = build_entry(header, pri.value, now_millis);
  // Host and app are copied into the source by now, so the decoded buffer itself can become the
  // message.
  entry.message = valid ? std::string(header.message) : cut_to(decoded, header.message);
  return entry;
}

Rfc3164Message parse_rfc3164(std::string_view text) {
  const auto [month, r1] = split_first_word(text);
  const auto r2 = split_first_word(r1).rest;  // the day is not looked at
  const auto [time, r3] = split_first_word(r2);
  const auto [host, r4] = split_first_word(r3);
  if (!is_month(month) || !is_time(time) || host.empty()) {
    // Not a header after all: the words we skipped are part of the message again.
    const TaggedMessage tagged = parse_rfc3164_tag(text);
    return {std::nullopt, tagged.app, tagged.message};
  }
  const TaggedMessage tagged = parse_rfc3164_tag(r4);
  const auto named_host = host == "-" ? std::nullopt : std::optional<std::string_view>(host);
  return {named_host, tagged.app, tagged.message};
}

TaggedMessage parse_rfc3164_tag(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return {std::nullopt, text};
  }
  const std::string_view tag = trim(text.substr(0, colon));
  if (tag.empty() || tag.size() > TAG_MAX_BYTES || find_whitespace(tag) != std::string_view::npos) {
    return {std::nullopt, text};
  }
  return {tag.substr(0, tag.find('[')), trim_start(text.substr(colon + 1))};
}

FirstWord split_first_word(std::string_view text) {
  text = trim_start(text);
  const std::size_t end = find_whitespace(text);
  if (end == std::string_view::npos) {
    return {text, {}};
  }
  return {text.substr(0, end), trim_start(text.substr(end))};
}

std::optional<std::string_view> optional_header_field(std::string_view text) {
  text = trim(text);
  if (text.empty() || text == "-") {
    return std::nullopt;
  }
  return text;
}

std::string_view strip_structured_data(std::string_view text) {
  text = trim_start(text);
  if (text.starts_with('-')) {
    return trim_start(text.substr(1));
  }
  while (text.starts_with('[')) {
    const auto end = element_end(text);
    if (!end) {
      return text;
    }
    text = trim_start(text.substr(*end));
  }
  return text;
}

namespace {

// The Unicode White_Space characters beyond ASCII, as UTF-8. Matching encoded bytes lets the
// trimming work on any byte string; none of these starts with a continuation byte, so a match can
// never begin in the middle of another character.
constexpr std::array<std::string_view, 19> WIDE_WHITE_SPACE = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Every wide white-space character starts with one of these bytes; checking it first keeps the
// scan for the end of a word to one comparison per byte of ordinary text.
bool may_start_wide_white_space(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0xC2 || (byte >= 0xE1 && byte <= 0xE3);
}

// Byte length of the white-space character at the start of `text`, or 0.
std::size_t white_space_prefix(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (is_ascii_white_space(text.front())) {
    return 1;
  }
  if (!may_start_wide_white_space(text.front())) {
    return 0;
  }
  for (const std::string_view ws : WIDE_WHITE_SPACE) {
    if (text.starts_with(ws)) {
      return ws.size();
    }
  }
  return 0;
}

// Byte length of the white-space character at the end of `text`, or 0.
std::size_t white_space_suffix(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (is_ascii_white_space(text.back())) {
    return 1;
  }
  if (static_cast<unsigned char>(text.back()) < 0x80) {
    return 0;
  }
  for (const std::string_view ws : WIDE_WHITE_SPACE) {
    if (text.ends_with(ws)) {
      return ws.size();
    }
  }
  return 0;
}

std::string_view trim_start(std::string_view text) {
  while (const std::size_t n = white_space_prefix(text)) {
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (const std::size_t n = white_space_suffix(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t find_whitespace(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (is_ascii_white_space(c) ||
        (may_start_wide_white_space(c) && white_space_prefix(text.substr(at)) != 0)) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Producers terminate messages in every way they can think of; none of it is message text.
std::string_view strip_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_digits(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The value inside "<...>": an optional "+", then decimal digits whose value must stay within 8
// bits at every step (so no run of digits can overflow) and be a facility/severity pair.
std::optional<unsigned> pri_value(std::string_view inner) {
  if (inner.starts_with('+')) {
    inner.remove_prefix(1);
  }
  if (!is_digits(inner)) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : inner) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) {
      return std::nullopt;
    }
  }
  if (value > PRI_MAX) {
    return std::nullopt;
  }
  return value;
}

// Without a valid PRI the "<" and all stay in the text.
Pri read_pri(std::string_view text) {
  if (!text.starts_with('<')) {
    return {std::nullopt, text};
  }
  const std::size_t close = text.find('>', 1);
  if (close == std::string_view::npos) {
    return {std::nullopt, text};
  }
  const auto value = pri_value(text.substr(1, close - 1));
  if (!value) {
    return {std::nullopt, text};
  }
  return {value, text.substr(close + 1)};
}

// RFC 5424 after the PRI: VERSION TIMESTAMP HOSTNAME APP-NAME PROCID MSGID remainder, split at
// single spaces (two spaces make an empty field). Fewer than five spaces is not RFC 5424.
std::optional<Header> parse_rfc5424(std::string_view rest) {
  std::array<std::string_view, 5> fields;
  for (std::string_view& field : fields) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    field = rest.substr(0, space);
    rest.remove_prefix(space + 1);
  }
  const std::size_t msgid_end = rest.find(' ');
  const std::string_view remainder =
      msgid_end == std::string_view::npos ? std::string_view{} : rest.substr(msgid_end + 1);
  return Header{optional_header_field(fields[2]), optional_header_field(fields[3]),
                strip_structured_data(remainder)};
}

bool starts_with_digit_word(std::string_view rest) {
  const std::size_t space = rest.find(' ');
  return space != std::string_view::npos && is_digits(rest.substr(0, space));
}

Header read_header(std::string_view rest) {
  if (starts_with_digit_word(rest)) {
    if (auto header = parse_rfc5424(rest)) {
      return *header;
    }
  }
  const Rfc3164Message message = parse_rfc3164(rest);
  return {message.host, message.app, message.message};
}

bool is_month(std::string_view word) {
  for (const std::string_view month : MONTHS) {
    if (word == month) {
      return true;
    }
  }
  return false;
}

// hh:mm:ss with any number of digits per group, and exactly three groups.
bool is_time(std::string_view word) {
  for (int group = 1;; ++group) {
    const std::size_t colon = word.find(':');
    if (!is_digits(word.substr(0, colon))) {
      return false;
    }
    if (colon == std::string_view::npos) {
      return group == 3;
    }
    word.remove_prefix(colon + 1);
  }
}

// Offset just past the "]" that closes the element opened by text[0], or none when the text ends
// first. Brackets inside a quoted value, and any character after a backslash, do not count.
std::optional<std::size_t> element_end(std::string_view text) {
  std::size_t depth = 0;
  bool quoted = false;
  bool escaped = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '[') {
      ++depth;
    } else if (!quoted && c == ']' && --depth == 0) {
      return at + 1;
    }
  }
  return std::nullopt;
}

std::string source_name(const Header& header) {
  std::string source;
  source.reserve(SOURCE_NAME.size() + 2 + (header.host ? header.host->size() : 0) +
                 (header.app ? header.app->size() : 0));
  source.append(SOURCE_NAME);
  for (const auto& part : {header.host, header.app}) {
    if (part) {
      source.append("/").append(*part);
    }
  }
  return source;
}

std::string facility_tag(unsigned facility) {
  std::string tag(FACILITY_TAG_PREFIX);
  if (facility < FACILITY_NAMES.size()) {
    return tag.append(FACILITY_NAMES[facility]);
  }
  return tag.append(LOCAL_FACILITY_PREFIX).append(std::to_string(facility - FACILITY_NAMES.size()));
}

std::int32_t severity_level(unsigned severity) {
  if (severity <= 3) return LEVEL_ERROR;
  if (severity == 4) return LEVEL_WARN;
  if (severity <= 6) return LEVEL_INFO;
  return LEVEL_DEBUG;
}

LogEntry build_entry(const Header& header, std::optional<unsigned> pri, std::int64_t now_millis) {
  LogEntry entry;
  entry.timestamp = now_millis;
  entry.source = source_name(header);
  if (pri) {
    entry.tags.push_back(facility_tag(*pri / 8));
  }
  entry.level = severity_level(pri ? *pri % 8 : SEVERITY_WITHOUT_PRI);
  return entry;
}

// `view` lies inside `text`; cutting the buffer down to it in place spares a second copy of what
// is usually nearly the whole datagram. The offset must be taken before anything moves `text`: a
// short string lives inside the object, and a view into it would not follow a move.
std::string cut_to(std::string& text, std::string_view view) {
  if (view.empty()) {
    return {};
  }
  const auto offset = static_cast<std::size_t>(view.data() - text.data());
  text.erase(offset + view.size());
  text.erase(0, offset);
  return std::move(text);
}

}  // namespace

}  // namespace varuzova
