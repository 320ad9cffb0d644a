#pragma once

// The pull reader under every decoder of the supervisor protocol: one head at a time, so each
// decoder decides for itself where tags are skipped or refused, which strings it takes and how
// deep it lets items nest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "velta-sdk/cbor.h"

namespace velta::cbor {

enum class HeadKind {
  Unsigned,
  Negative,
  Bytes,        // definite: `bytes` holds the payload
  Text,         // definite, not yet checked for UTF-8
  BytesStart,   // indefinite: chunks follow, then a break
  TextStart,
  Array,        // definite: `argument` elements
  ArrayStart,   // indefinite
  Map,          // definite: `argument` entries
  MapStart,     // indefinite
  Tag,          // `argument` is the tag number
  Float,        // half, single and double precision alike
  Bool,
  Null,
  Undefined,
  Break,
};

struct Head {
  HeadKind kind = HeadKind::Null;
  std::uint64_t argument = 0;
  std::string_view bytes;
  double number = 0;
  bool boolean = false;
};

using Failure = std::string;
template <class T>
using Result = tl::expected<T, Failure>;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Reads the next head and moves past it (and past a definite string's payload).
  Result<Head> next();
  // The same through libcbor alone, which `next` leaves floats and malformed heads to; the two
  // must agree on every input.
  Result<Head> next_by_libcbor();
  // Like `next`, then moves past any tags and reads the head they stand before.
  Result<Head> next_untagged();

  // The fast road through arrays of small integers (a byte value, for one): an unsigned integer
  // below 256 or a negative one above -257 in its one- or two-byte head is read, or skipped, and
  // the reader moves on; anything else is left where it is for `next`.
  std::optional<std::uint8_t> small_unsigned() {
    if (offset_ < bytes_.size()) {
      const auto initial = static_cast<unsigned char>(bytes_[offset_]);
      if (initial < 24) {
        ++offset_;
        return initial;
      }
      if (initial == 24 && offset_ + 1 < bytes_.size()) {
        offset_ += 2;
        return static_cast<unsigned char>(bytes_[offset_ - 1]);
      }
    }
    return std::nullopt;
  }
  bool skip_small_integer() {
    if (offset_ < bytes_.size()) {
      const auto initial = static_cast<unsigned char>(bytes_[offset_]) & 0xDF;  // either sign
      if (initial < 24) {
        ++offset_;
        return true;
      }
      if (initial == 24 && offset_ + 1 < bytes_.size()) {
        offset_ += 2;
        return true;
      }
    }
    return false;
  }

  // How far the reader has come; with `since`, the bytes of what was read after a position.
  std::size_t offset() const { return offset_; }
  std::string_view since(std::size_t start) const { return bytes_.substr(start, offset_ - start); }
  std::size_t remaining() const { return bytes_.size() - offset_; }

 private:
  std::string_view bytes_;
  std::size_t offset_ = 0;
};

// Walks the members of an array, or the keys of a map, whose head was just read; the caller
// reads each member (or each key and its value) from the reader before asking for the next.
class Members {
 public:
  Members(Reader& reader, const Head& container);
  // The head of the next member; nothing once the container is done.
  Result<std::optional<Head>> next();

 private:
  Reader* reader_;
  bool indefinite_;
  std::uint64_t left_;
};

// `head` when it is no tag, else the first head after the run of tags it starts.
Result<Head> skip_tags(Reader& reader, const Head& head);

// Whether a tag met inside an item becomes part of the value or makes the item fail.
enum class Tags { Keep, Refuse };

// Reads the rest of the item that starts with `head`, standing at nesting level `depth` (the
// outermost item of a body is level 1).
Result<Value> read_item(Reader& reader, const Head& head, std::size_t depth, Tags tags);
Result<Value> read_item(Reader& reader, std::size_t depth, Tags tags);

// Moves past the rest of the item that starts with `head` at nesting level `depth`, checking only
// its structure: lengths, the chunks of indefinite strings, breaks, nesting. Nothing is built and
// no text is judged, so an item that is skipped or kept unread costs nothing for what it holds.
Result<void> skip_item(Reader& reader, const Head& head, std::size_t depth);
// Reads one item at level `depth` the same way and gives back its encoded bytes.
Result<std::string_view> raw_item(Reader& reader, std::size_t depth);

// The text that starts with `head` (definite, or indefinite in chunks), which must be valid UTF-8.
Result<std::string> read_text(Reader& reader, const Head& head);

// The short string a key or a status is read into: a definite text or byte string of at most
// SCRATCH_SIZE bytes, with tags before it skipped. A string head is expected in `head`.
Result<std::string_view> short_string(const Head& head);

// Reads a map whose keys are short strings (tags before the map and before each key skipped),
// handing each key to `on_entry`, which must read the entry's value from the reader. The map
// stands at level 1.
Result<void> read_keyed_map(Reader& reader,
                            const std::function<Result<void>(std::string_view key)>& on_entry);

}  // namespace velta::cbor
