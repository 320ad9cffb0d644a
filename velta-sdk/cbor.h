#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

namespace velta::cbor {

// One decoded CBOR data item. Tags are kept (as `Tag`), so a reader that must ignore them can
// unwrap them and one that must refuse them can see them. Text strings always hold valid UTF-8;
// byte strings hold any bytes. Simple values other than false, true, null and undefined are not
// representable: the decoder refuses them.
struct Value;

struct Null {
  bool operator==(const Null&) const = default;
};
struct Undefined {
  bool operator==(const Undefined&) const = default;
};

// Major types 0 and 1 as they travel: `raw` is the head's argument; a negative integer stands
// for -1 - raw, so every 64-bit argument of either sign is representable.
struct Integer {
  bool negative = false;
  std::uint64_t raw = 0;

  static Integer from(std::int64_t v) {
    return v < 0 ? Integer{true, static_cast<std::uint64_t>(-(v + 1))}
                 : Integer{false, static_cast<std::uint64_t>(v)};
  }
  static Integer from_unsigned(std::uint64_t v) { return Integer{false, v}; }
  bool operator==(const Integer&) const = default;
};

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

using Array = std::vector<Value>;
// Entries in the order they were read or are to be written; keys may repeat when read.
using Map = std::vector<std::pair<Value, Value>>;

struct Tag {
  std::uint64_t tag = 0;
  std::shared_ptr<Value> item;  // never null
  bool operator==(const Tag& other) const;
};

struct Value {
  using Variant = std::variant<Null, Undefined, bool, Integer, double, Bytes, std::string, Array,
                               Map, Tag>;
  Variant v;

  Value() : v(Null{}) {}
  Value(Null n) : v(n) {}
  Value(Undefined u) : v(u) {}
  Value(bool b) : v(b) {}
  Value(Integer i) : v(i) {}
  Value(double d) : v(d) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(std::string text) : v(std::move(text)) {}
  Value(const char* text) : v(std::string(text)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Map m) : v(std::move(m)) {}
  Value(Tag t) : v(std::move(t)) {}

  static Value integer(std::int64_t i) { return Value(Integer::from(i)); }
  static Value unsigned_integer(std::uint64_t i) { return Value(Integer::from_unsigned(i)); }
  static Value tagged(std::uint64_t tag, Value item) {
    return Value(Tag{tag, std::make_shared<Value>(std::move(item))});
  }

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  template <class T>
  T* get() { return std::get_if<T>(&v); }

  // The item under any number of tags.
  const Value& untagged() const;

  bool operator==(const Value& other) const { return v == other.v; }
};

inline bool Tag::operator==(const Tag& other) const {
  return tag == other.tag && *item == *other.item;
}

// Whether a tag stands anywhere in the item, itself included.
bool holds_tag(const Value& value);

// Limits every decoder of the supervisor protocol applies.
inline constexpr std::size_t SCRATCH_SIZE = 4096;  // longest key or code read directly
inline constexpr std::size_t MAX_NESTING = 256;

enum Major : std::uint8_t {
  UNSIGNED = 0,
  NEGATIVE = 1,
  BYTES = 2,
  TEXT = 3,
  ARRAY = 4,
  MAP = 5,
  TAG = 6,
  SIMPLE = 7,
};

// Appends a head in its shortest form; with write_text, for writers that encode straight from
// their own types.
void write_head(Major major, std::uint64_t argument, std::string& out);
void write_text(std::string_view text, std::string& out);

// Appends the item: definite lengths and shortest-form heads only, map entries in their order,
// tags as written.
void encode(const Value& value, std::string& out);
std::string encode(const Value& value);

// One item in its encoded form: parameters travel and wait as the bytes they came in, and each
// reader decodes them straight into its own typed form.
struct Encoded {
  std::string bytes;

  static Encoded of(const Value& value) { return Encoded{encode(value)}; }
  bool operator==(const Encoded&) const = default;
};

// The encoded null, which stands in for absent parameters.
inline constexpr std::string_view ENCODED_NULL = "\xF6";

// Decodes the first complete item of `bytes` (what follows it is not looked at), keeping tags.
// Refuses invalid UTF-8 in text strings, simple values other than the four above, a break out of
// place, truncated input and nesting deeper than MAX_NESTING. The failure is the codec's text.
tl::expected<Value, std::string> decode(std::string_view bytes);

}  // namespace velta::cbor
