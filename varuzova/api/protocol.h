#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/uuid.h"
#include "varuzova/search.h"

namespace varuzova::api {

// What a failed call answers; the order is that of the wire catalogue.
enum class CallError { BadRequest, BadReply, NotImplemented, PermissionDenied, DeliveryError };
std::string_view call_error_identifier(CallError error);

inline constexpr std::string_view SEARCH_ENTRIES_METHOD =
    "/rud.evirevi.ze/Varuzova/SearchEntries@VARUZOVA_0.1.0";
inline constexpr std::string_view READ_ENTRY_METHOD =
    "/rud.evirevi.ze/Varuzova/ReadEntry@VARUZOVA_0.1.0";

// The most identifiers a search may ask of each sink.
inline constexpr std::uint64_t MAX_SEARCH_LIMIT = 4096;
// A frame's length field has 16 bits: no body, request or reply, is longer.
inline constexpr std::size_t MAX_BODY_SIZE = 65535;
// How deeply documents and arrays may nest inside "params" (its own value is level 1). Filter
// trees are decoded, copied, turned into SQL and released by recursion; this bound keeps all of
// that far from the end of the stack, while no sensible query comes near it. It is also what
// keeps every accepted tree within what SQLite parses: the SQL of a nested tree fills SQLite's
// parser stack (100 entries) and its expression tree (1000 levels deep) about in step with the
// depth, and with SQLite 3.40 the worst trees start to fail at 32 levels (a chain of lists of 65
// members, each holding the next as its last member). 24 keeps a margin of a quarter.
inline constexpr std::size_t MAX_PARAMS_DEPTH = 24;

struct ReadEntry {
  runtime::Uuid uuid;
  bool operator==(const ReadEntry&) const = default;
};
struct SearchEntries {
  SearchCondition condition;
  bool operator==(const SearchEntries&) const = default;
};
using Request = std::variant<SearchEntries, ReadEntry>;

// A body has the outer form when it is at least 5 bytes long, its first four bytes (signed 32-bit
// little-endian) equal its length, and its last byte is 0.
bool has_outer_form(std::span<const std::uint8_t> body);

// A body with the outer form -> the request, or nothing when any rule is broken.
std::optional<Request> decode_request(std::span<const std::uint8_t> body);

// The generic tree that "params" is read into when it comes before "method". Everything is read
// and checked (structure, every key and text valid UTF-8, depth); what no decoding rule takes
// keeps only its type.
struct BsonNode;
struct BsonElement;
struct BsonNode {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Bytes {  // a binary of subtype 0x00
    std::vector<std::uint8_t> bytes;
    bool operator==(const Bytes&) const = default;
  };
  struct Document {
    std::vector<BsonElement> elements;  // in document order
    bool operator==(const Document&) const;
  };
  struct Array {
    std::vector<BsonNode> elements;
    bool operator==(const Array&) const;
  };
  struct Other {  // every other type (a double or a binary of another subtype, say)
    bson_type_t type;
    bool operator==(const Other&) const = default;
  };
  using Value = std::variant<Null, bool, std::int32_t, std::int64_t, std::string, Bytes, Document,
                             Array, Other>;
  Value value;

  bool operator==(const BsonNode&) const;
};
struct BsonElement {
  std::string key;
  BsonNode value;
  bool operator==(const BsonElement&) const = default;
};

// Reads the value that `element` stands on into a tree, or nothing when read_through would refuse
// it: a malformed part, an invalid key or text, or documents and arrays nested deeper than
// `max_depth` levels.
std::optional<BsonNode> read_bson_tree(const bson_iter_t& element,
                                       std::size_t max_depth = MAX_PARAMS_DEPTH);

// Walks the value that `element` stands on whole, keeping nothing: true when it is well-formed,
// every key and text in it is valid UTF-8, and no document or array in it lies deeper than
// `max_depth` levels (a document or array value is itself level 1).
bool read_through(const bson_iter_t& element, std::size_t max_depth);

// The key of the element, when it is valid UTF-8.
std::optional<std::string_view> element_key(const bson_iter_t& element);

// Texts may hold U+0000 (a BSON string carries its length), but no overlong form of it: libbson's
// own check lets C0 80 through when it allows zero bytes.
bool is_valid_text(const char* text, std::size_t length);

// Steps into the document or array that `element` holds. libbson's bson_iter_recurse takes the
// nested frame on trust (a length of 4, a last byte other than 0); this refuses such a frame.
bool enter_document(const bson_iter_t& element, bson_iter_t& child);

}  // namespace varuzova::api
