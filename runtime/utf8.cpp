#include "runtime/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace runtime {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `at`, or the length of the maximal invalid subpart
// (at least 1) negated.
long sequence_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Requires at < s.size(); both callers check this in their loop conditions.
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // The limits on the second byte rule out overlong forms after E0 and F0, surrogates after ED,
    // and values above U+10FFFF after F4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= s.size()) {
      return -static_cast<long>(i);
    }
    const std::uint8_t b = byte(at + i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      // The offending byte is not counted, since it may start the next sequence: E2 82 41 gives
      // -2, and 41 is then read as "A".
      return -static_cast<long>(i);
    }
  }
  return static_cast<long>(need + 1);
}

// Most text is ASCII: it is skipped eight bytes at a time, up to the word that holds the first
// byte with its high bit set.
std::size_t ascii_prefix(std::string_view bytes) {
  std::size_t ascii = 0;
  for (std::uint64_t word; ascii + sizeof word <= bytes.size(); ascii += sizeof word) {
    std::memcpy(&word, bytes.data() + ascii, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  return ascii;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = ascii_prefix(bytes); at < bytes.size();) {
    const long n = sequence_at(bytes, at);
    if (n < 0) {
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Valid text is copied in runs between replacements, so the common all-valid input is one copy.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;
  for (std::size_t at = ascii_prefix(bytes); at < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const long n = sequence_at(bytes, at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    out.append(bytes.substr(run, at - run)).append(REPLACEMENT);
    at += static_cast<std::size_t>(-n);
    run = at;
  }
  out.append(bytes.substr(run));
  return out;
}

}  // namespace runtime
