#pragma once

// The numbered messages of the load benchmark: every message names its sender and its sequence
// number, so every line or row that arrives can be checked against what was sent.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace load {

// Every message is exactly this long on the wire (without a stream's line feed).
inline constexpr std::size_t MESSAGE_SIZE = 128;
inline constexpr std::string_view HEADER = "<13>Jan  1 00:00:00 host bench: ";
// What a receiver keeps of a message: the text after the header.
inline constexpr std::size_t TEXT_SIZE = MESSAGE_SIZE - HEADER.size();
// The supervisor's lines ("append") are this long, and so are the syslog lines sent beside them.
inline constexpr std::size_t APPEND_TEXT_SIZE = 100;

// Writes the text of message `seq` of `sender` into `out`: `size` bytes, the numbers first, then
// 'x' up to the end.
inline void format_text(char* out, std::size_t size, unsigned sender, std::uint64_t seq) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "s%04u n%010llu ", sender,
                              static_cast<unsigned long long>(seq));
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = i < static_cast<std::size_t>(n) ? text[i] : 'x';
  }
}

// Writes message `seq` of `sender` into `out`, which has room for HEADER plus `text_size` bytes.
inline void format_message(char* out, unsigned sender, std::uint64_t seq,
                           std::size_t text_size = TEXT_SIZE) {
  std::string_view(HEADER).copy(out, HEADER.size());
  format_text(out + HEADER.size(), text_size, sender, seq);
}

struct Numbered {
  unsigned sender;
  std::uint64_t seq;
};

// The sender and number at the start of a received text, or nothing when it is not one of ours.
inline std::optional<Numbered> parse_text(std::string_view text, std::size_t size = TEXT_SIZE) {
  if (text.size() != size) return std::nullopt;
  unsigned sender = 0;
  unsigned long long seq = 0;
  const std::string copy(text.substr(0, 24));
  if (std::sscanf(copy.c_str(), "s%4u n%10llu ", &sender, &seq) != 2) return std::nullopt;
  return Numbered{sender, seq};
}

// The text after the header of a received message: after the first ": " behind the priority.
inline std::string_view text_of(std::string_view message) {
  const std::size_t colon = message.find(": ");
  if (colon == std::string_view::npos) return {};
  return message.substr(colon + 2);
}

}  // namespace load
