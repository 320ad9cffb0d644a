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

// Writes message `seq` of `sender` into `out`, which has room for MESSAGE_SIZE bytes.
inline void format_message(char* out, unsigned sender, std::uint64_t seq) {
  char text[TEXT_SIZE + 1];
  const int n = std::snprintf(text, sizeof text, "s%04u n%010llu ", sender,
                              static_cast<unsigned long long>(seq));
  std::string_view(HEADER).copy(out, HEADER.size());
  for (std::size_t i = 0; i < TEXT_SIZE; ++i) {
    out[HEADER.size() + i] = i < static_cast<std::size_t>(n) ? text[i] : 'x';
  }
}

struct Numbered {
  unsigned sender;
  std::uint64_t seq;
};

// The sender and number at the start of a received text, or nothing when it is not one of ours.
inline std::optional<Numbered> parse_text(std::string_view text) {
  if (text.size() != TEXT_SIZE) return std::nullopt;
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
