#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "varuzova/log_entry.h"

namespace varuzova {

// Turns one syslog message (a datagram, or a stream line without its line feed) into an entry
// with the nil uuid and the given time. RFC 5424, RFC 3164 and bare text are all accepted; what
// does not read as a header stays in the message. None only when nothing is left after cleaning.
std::optional<LogEntry> parse_syslog_message(std::string_view bytes, std::int64_t now_millis);

// The helpers below return views into their argument, so the argument must outlive the result.

struct Rfc3164Message {
  std::optional<std::string_view> host;
  std::optional<std::string_view> app;
  std::string_view message;

  bool operator==(const Rfc3164Message&) const = default;
};

// "Mmm dd hh:mm:ss host tag: message"; when the header does not fit, the whole text goes through
// the tag rule alone.
Rfc3164Message parse_rfc3164(std::string_view text);

struct TaggedMessage {
  std::optional<std::string_view> app;  // present but empty for a tag such as "[42]"
  std::string_view message;

  bool operator==(const TaggedMessage&) const = default;
};

// "tag: message", where the tag is 1 to 48 bytes without whitespace and the app is the tag up
// to its first "[".
TaggedMessage parse_rfc3164_tag(std::string_view text);

struct FirstWord {
  std::string_view word;
  std::string_view rest;  // starts at no whitespace

  bool operator==(const FirstWord&) const = default;
};

FirstWord split_first_word(std::string_view text);

// An RFC 5424 header field: trimmed, with "-" and empty meaning absent.
std::optional<std::string_view> optional_header_field(std::string_view text);

// The message after RFC 5424 structured data: a leading "-" or any run of "[...]" elements is
// dropped; an element that never closes stays in the message.
std::string_view strip_structured_data(std::string_view text);

}  // namespace varuzova
