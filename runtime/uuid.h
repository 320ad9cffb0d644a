#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid nil() { return Uuid{}; }
  bool is_nil() const;
  std::uint8_t version() const { return bytes[6] >> 4; }

  // The 36-character lower-case hyphenated form.
  std::string to_string() const;

  // Accepts 32 hexadecimal digits, the hyphenated form, that form in braces, or that form after
  // "urn:uuid:"; hexadecimal digits of either case.
  static std::optional<Uuid> parse(std::string_view text);
  static std::optional<Uuid> from_bytes(std::string_view sixteen);

  auto operator<=>(const Uuid&) const = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& uuid) const noexcept;
};

// A new version 7 UUID: the current Unix time in milliseconds, then random bits.
Uuid new_uuid_v7();
// The same layout from a given time and random source bytes (for tests and benchmarks).
Uuid uuid_v7_from(std::int64_t unix_millis, const std::array<std::uint8_t, 10>& random);

}  // namespace runtime
