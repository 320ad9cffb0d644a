/*
 * Turns BSON search parameters into a SearchCondition or SearchFilter, either straight from a
 * libbson iterator (the direct path) or from a BsonNode tree already in memory (the buffered
 * path). Both paths collect the filter, direction, offset and limit in a ConditionParts and yield
 * a condition only when all four are there. Filters nest through read_search_filter, payload_of
 * and filter_list, which call one another, and on the direct path they carry a level that is held
 * to MAX_PARAMS_DEPTH. Any failure becomes an empty optional that travels up unchanged, with no
 * reason given. The two paths do not accept quite the same input, so a rule changed in one
 * overload has to be weighed for its twin.
 */
#include "varuzova/api/condition.h"

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varuzova::api {

namespace {

constexpr std::string_view FILTER_KEY = "filter";
constexpr std::string_view REV_KEY = "rev";
constexpr std::string_view FROM_KEY = "from";
constexpr std::string_view LIMIT_KEY = "limit";

// The variants by name, in their declaration order.
enum class Variant {
  All,
  Any,
  Not,
  HasUuid,
  TimestampBetween,
  SourceContains,
  HasTag,
  LevelBetween
};
// A key is matched against this table and nothing else. A new variant needs an enumerator, a row,
// a larger array size and a case in both payload_of switches; without the row its name is refused
// as unknown.
constexpr std::array<std::pair<std::string_view, Variant>, 8> VARIANT_NAMES{{
    {"All", Variant::All},
    {"Any", Variant::Any},
    {"Not", Variant::Not},
    {"HasUuid", Variant::HasUuid},
    {"TimestampBetween", Variant::TimestampBetween},
    {"SourceContains", Variant::SourceContains},
    {"HasTag", Variant::HasTag},
    {"LevelBetween", Variant::LevelBetween},
}};

std::optional<Variant> variant_named(std::string_view name);

// The four fields of a condition as they are found; each may be given once.
struct ConditionParts {
  // An empty slot means "not seen yet", which is how both a repeated field and a missing one are
  // noticed.
  std::optional<SearchFilter> filter;
  std::optional<bool> rev;
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> limit;

  // Moves the filter out of its slot, so it is to be called once, as the last step.
  std::optional<SearchCondition> finish();
};
template <class T>
bool set_once(std::optional<T>& slot, std::optional<T> value);

template <class Int>
std::optional<Int> fit(std::optional<std::int64_t> value);
std::optional<std::uint64_t> count(std::optional<std::int64_t> value);
std::optional<std::string> utf8_text(const std::uint8_t* bytes, std::size_t length);

// The direct path.
bool too_deep(const bson_iter_t& element, std::size_t level);
bool next_element(bson_iter_t& child);
std::optional<SearchCondition> condition_from_document(const bson_iter_t& element);
std::optional<SearchCondition> condition_from_array(const bson_iter_t& element);
std::optional<SearchFilter> payload_of(Variant variant, const bson_iter_t& element,
                                       std::size_t level);
std::optional<std::vector<SearchFilter>> filter_list(const bson_iter_t& element, std::size_t level);
template <class Int>
std::optional<std::pair<Int, Int>> bounds(const bson_iter_t& element);
std::optional<std::string> text_payload(const bson_iter_t& element);
std::optional<std::int64_t> integer(const bson_iter_t& element);
std::optional<bool> boolean(const bson_iter_t& element);

// The buffered path.
std::optional<SearchCondition> condition_from_document(const BsonNode::Document& document);
std::optional<SearchCondition> condition_from_array(const BsonNode::Array& array);
std::optional<SearchFilter> payload_of(Variant variant, const BsonNode& value);
std::optional<std::vector<SearchFilter>> filter_list(const BsonNode& value);
template <class Int>
std::optional<std::pair<Int, Int>> bounds(const BsonNode& value);
std::optional<std::string> text_payload(const BsonNode& value);
std::optional<std::int64_t> integer(const BsonNode& value);
std::optional<bool> boolean(const BsonNode& value);

}  // namespace

// The two shapes carry the same four values: {"filter": {"HasTag": "x"}, "rev": true, "from": 0,
// "limit": 50} and [{"HasTag": "x"}, true, 0, 50] give equal conditions. The document goes by key
// in any order, the array by position.
std::optional<SearchCondition> read_search_condition(const bson_iter_t& element) {
  switch (bson_iter_type(&element)) {
    case BSON_TYPE_DOCUMENT:
      return condition_from_document(element);
    case BSON_TYPE_ARRAY:
      return condition_from_array(element);
    default:
      return std::nullopt;
  }
}

// Only the first key is read: what follows it in the document is never looked at.
std::optional<SearchFilter> read_search_filter(const bson_iter_t& element, std::size_t level) {
  bson_iter_t child;
  // The depth is tested before the document is entered, so recursion stops at the bound instead of
  // following the input down. An empty document fails at next_element, since a filter must name a
  // variant.
  if (bson_iter_type(&element) != BSON_TYPE_DOCUMENT || too_deep(element, level) ||
      !enter_document(element, child) || !next_element(child)) {
    return std::nullopt;
  }
  // next_element has just required a valid key, so the optional is known to hold one here.
  const auto variant = variant_named(*element_key(child));
  if (!variant) {
    return std::nullopt;
  }
  // The payload lies one level inside the filter's document. For {"All": [{"HasTag": "x"}]} with
  // the outer document at level 2, the array is at 3 and the inner document at 4; the text "x" is
  // a scalar and counts for nothing.
  return payload_of(*variant, child, level + 1);
}

std::optional<SearchCondition> read_search_condition(const BsonNode& value) {
  if (const auto* document = std::get_if<BsonNode::Document>(&value.value)) {
    return condition_from_document(*document);
  }
  if (const auto* array = std::get_if<BsonNode::Array>(&value.value)) {
    return condition_from_array(*array);
  }
  return std::nullopt;
}

std::optional<SearchFilter> read_search_filter(const BsonNode& value) {
  const auto* document = std::get_if<BsonNode::Document>(&value.value);
  // A tree filter must have exactly one key. A second key refuses it here, while the direct path
  // stops after the first and never sees it.
  if (document == nullptr || document->elements.size() != 1) {
    return std::nullopt;
  }
  const BsonElement& only = document->elements.front();
  const auto variant = variant_named(only.key);
  if (!variant) {
    return std::nullopt;
  }
  return payload_of(*variant, only.value);
}

// Takes a generic binary or an array of small integers. A string is refused here, although the
// buffered overload parses one; that overload in turn takes no array.
std::optional<runtime::Uuid> read_uuid(const bson_iter_t& element) {
  if (bson_iter_type(&element) == BSON_TYPE_BINARY) {
    bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    bson_iter_binary(&element, &subtype, &length, &bytes);
    // Only the generic subtype passes; a binary marked with BSON's own UUID subtype is refused.
    if (subtype != BSON_SUBTYPE_BINARY) {
      return std::nullopt;
    }
    return runtime::Uuid::from_bytes(
        std::string_view(reinterpret_cast<const char*>(bytes), length));
  }
  bson_iter_t child;
  if (bson_iter_type(&element) != BSON_TYPE_ARRAY || !enter_document(element, child)) {
    return std::nullopt;
  }
  runtime::Uuid uuid;
  // The loop sets the number of elements wanted, one per byte of the identifier. A shorter array
  // runs out in next_element, and the partly filled value is dropped.
  for (auto& byte : uuid.bytes) {
    if (!next_element(child)) {
      return std::nullopt;
    }
    // Each element must lie in 0 to 255: 255 is stored as it is, while 256 and -1 refuse the whole
    // identifier instead of being cut to a byte.
    const auto value = fit<std::uint8_t>(integer(child));
    if (!value) {
      return std::nullopt;
    }
    byte = *value;
  }
  // A seventeenth element, well-formed or not, makes it no identifier.
  if (bson_iter_next(&child) || child.err_off != 0) {
    return std::nullopt;
  }
  return uuid;
}

std::optional<runtime::Uuid> read_uuid(const BsonNode& value) {
  if (const auto* binary = std::get_if<BsonNode::Bytes>(&value.value)) {
    return runtime::Uuid::from_bytes(std::string_view(
        reinterpret_cast<const char*>(binary->bytes.data()), binary->bytes.size()));
  }
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    return runtime::Uuid::parse(*text);
  }
  return std::nullopt;
}

namespace {

std::optional<Variant> variant_named(std::string_view name) {
  // The comparison is exact and minds case: "HasTag" is found, "hastag" is not.
  for (const auto& [variant_name, variant] : VARIANT_NAMES) {
    if (name == variant_name) {
      return variant;
    }
  }
  return std::nullopt;
}

std::optional<SearchCondition> ConditionParts::finish() {
  // No field has a default, so leaving out even "from" or "rev" refuses the condition.
  if (!filter || !rev || !from || !limit) {
    return std::nullopt;
  }
  return SearchCondition{std::move(*filter), *rev, *from, *limit};
}

template <class T>
bool set_once(std::optional<T>& slot, std::optional<T> value) {
  // Refuses a second value for a filled slot as well as a value that could not be read. The caller
  // therefore needs one test for both, and a bad value is never mistaken for an absent field.
  if (slot || !value) {
    return false;
  }
  slot = std::move(value);
  return true;
}

template <class Int>
std::optional<Int> fit(std::optional<std::int64_t> value) {
  // The comparison is made in signed 64-bit arithmetic, which holds for the types used here. With
  // a 64-bit unsigned Int it would turn unsigned and let -1 through, which is why offsets and
  // limits go through count instead.
  if (!value || *value < std::numeric_limits<Int>::min() ||
      *value > std::numeric_limits<Int>::max()) {
    return std::nullopt;
  }
  return static_cast<Int>(*value);
}

std::optional<std::uint64_t> count(std::optional<std::int64_t> value) {
  // BSON's integers are signed, so the largest count that can arrive is 9223372036854775807; zero
  // is accepted.
  if (!value || *value < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*value);
}

std::optional<std::string> utf8_text(const std::uint8_t* bytes, std::size_t length) {
  // Empty text is answered first, so neither the check nor the copy is handed a pointer that may
  // stand for no bytes at all.
  if (length == 0) {
    return std::string();
  }
  const auto* text = reinterpret_cast<const char*>(bytes);
  if (!is_valid_text(text, length)) {
    return std::nullopt;
  }
  return std::string(text, length);
}

// ---- The direct path -------------------------------------------------------------------------

// A document or array at `level` inside "params" past the bound; scalars do not count.
bool too_deep(const bson_iter_t& element, std::size_t level) {
  const bson_type_t type = bson_iter_type(&element);
  // Code with scope counts as a container because it carries a document of its own.
  const bool container =
      type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY || type == BSON_TYPE_CODEWSCOPE;
  return container && level > MAX_PARAMS_DEPTH;
}

// The next element of a document being read, which must be there and have a valid key: the end
// of the document, a malformed element and a bad key all mean the same to a caller here.
bool next_element(bson_iter_t& child) { return bson_iter_next(&child) && element_key(child); }

// Unknown keys are skipped, but their values are still walked and checked whole.
std::optional<SearchCondition> condition_from_document(const bson_iter_t& element) {
  bson_iter_t child;
  if (!enter_document(element, child)) {
    return std::nullopt;
  }
  // The condition itself is the container at level 1, so the values of its fields stand at level
  // 2.
  constexpr std::size_t LEVEL = 2;
  ConditionParts parts;
  while (bson_iter_next(&child)) {
    const auto key = element_key(child);
    if (!key) {
      return std::nullopt;
    }
    // Every branch below assigns this, the one for unknown keys included.
    bool ok = false;
    if (*key == FILTER_KEY) {
      ok = set_once(parts.filter, read_search_filter(child, LEVEL));
    } else if (*key == REV_KEY) {
      ok = set_once(parts.rev, boolean(child));
    } else if (*key == FROM_KEY) {
      ok = set_once(parts.from, count(integer(child)));
    } else if (*key == LIMIT_KEY) {
      ok = set_once(parts.limit, count(integer(child)));
    } else {
      // The walk may use the levels from LEVEL up to the bound, both included, hence the + 1. With
      // a bound of 10 that would be 9 levels, 2 to 10.
      ok = read_through(child, MAX_PARAMS_DEPTH - LEVEL + 1);
    }
    if (!ok) {
      return std::nullopt;
    }
  }
  // bson_iter_next returns false both at the end and at a malformed element; only the error offset
  // tells them apart. Without this test a document broken after its fourth field would pass as
  // complete.
  if (child.err_off != 0) {
    return std::nullopt;
  }
  return parts.finish();
}

// The first four elements in order; anything after them is never looked at.
std::optional<SearchCondition> condition_from_array(const bson_iter_t& element) {
  bson_iter_t child;
  if (!enter_document(element, child)) {
    return std::nullopt;
  }
  constexpr std::size_t LEVEL = 2;
  ConditionParts parts;
  // The order of these terms is the wire order, and each next_element moves the shared iterator on
  // before the value is read. The first failure ends the chain, so no value is taken from the
  // wrong position.
  if (!next_element(child) || !set_once(parts.filter, read_search_filter(child, LEVEL)) ||
      !next_element(child) || !set_once(parts.rev, boolean(child)) || !next_element(child) ||
      !set_once(parts.from, count(integer(child))) || !next_element(child) ||
      !set_once(parts.limit, count(integer(child)))) {
    return std::nullopt;
  }
  return parts.finish();
}

std::optional<SearchFilter> payload_of(Variant variant, const bson_iter_t& element,
                                       std::size_t level) {
  // Tested here for every variant, because bounds and read_uuid open their arrays without knowing
  // the level.
  if (too_deep(element, level)) {
    return std::nullopt;
  }
  switch (variant) {
    case Variant::All:
      if (auto list = filter_list(element, level)) return filter::All{std::move(*list)};
      break;
    case Variant::Any:
      if (auto list = filter_list(element, level)) return filter::Any{std::move(*list)};
      break;
    case Variant::Not:
      // The payload of Not is itself a filter document, so it is read at this same level, not one
      // further in.
      if (auto inner = read_search_filter(element, level)) return filter::Not{std::move(*inner)};
      break;
    case Variant::HasUuid:
      if (auto uuid = read_uuid(element)) return filter::HasUuid{*uuid};
      break;
    case Variant::TimestampBetween:
      if (auto b = bounds<std::int64_t>(element))
        return filter::TimestampBetween{b->first, b->second};
      break;
    case Variant::SourceContains:
      if (auto text = text_payload(element)) return filter::SourceContains{std::move(*text)};
      break;
    case Variant::HasTag:
      if (auto text = text_payload(element)) return filter::HasTag{std::move(*text)};
      break;
    case Variant::LevelBetween:
      if (auto b = bounds<std::int32_t>(element)) return filter::LevelBetween{b->first, b->second};
      break;
  }
  return std::nullopt;
}

// `element` is the array at `level`; its filters lie one level further in.
std::optional<std::vector<SearchFilter>> filter_list(const bson_iter_t& element,
                                                     std::size_t level) {
  bson_iter_t child;
  if (bson_iter_type(&element) != BSON_TYPE_ARRAY || !enter_document(element, child)) {
    return std::nullopt;
  }
  std::vector<SearchFilter> filters;
  while (bson_iter_next(&child)) {
    // The key's text is not used, so the array's numbering is not checked, but an invalid key
    // still refuses the list.
    if (!element_key(child)) {
      return std::nullopt;
    }
    auto item = read_search_filter(child, level + 1);
    if (!item) {
      return std::nullopt;
    }
    filters.push_back(std::move(*item));
  }
  // Tells a list that ended from one that broke off, so a damaged array does not pass as a shorter
  // one.
  if (child.err_off != 0) {
    return std::nullopt;
  }
  return filters;
}

// The first two elements, low then high; later ones are never looked at.
template <class Int>
std::optional<std::pair<Int, Int>> bounds(const bson_iter_t& element) {
  bson_iter_t child;
  if (bson_iter_type(&element) != BSON_TYPE_ARRAY || !enter_document(element, child) ||
      !next_element(child)) {
    return std::nullopt;
  }
  // A bound outside Int refuses the pair: for LevelBetween, 2147483647 fits and 2147483648 does
  // not. The two are not compared with each other, so [9, 3] comes back as low 9 and high 3.
  const auto low = fit<Int>(integer(child));
  if (!low || !next_element(child)) {
    return std::nullopt;
  }
  const auto high = fit<Int>(integer(child));
  if (!high) {
    return std::nullopt;
  }
  return std::pair{*low, *high};
}

std::optional<std::string> text_payload(const bson_iter_t& element) {
  if (bson_iter_type(&element) == BSON_TYPE_UTF8) {
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&element, &length);
    return utf8_text(reinterpret_cast<const std::uint8_t*>(text), length);
  }
  if (bson_iter_type(&element) == BSON_TYPE_BINARY) {
    bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    bson_iter_binary(&element, &subtype, &length, &bytes);
    // Other binary subtypes fall through to the refusal, even if their bytes are valid text.
    if (subtype == BSON_SUBTYPE_BINARY) {
      return utf8_text(bytes, length);
    }
  }
  return std::nullopt;
}

// An int32 or an int64; a double is never an integer here, whatever its value.
std::optional<std::int64_t> integer(const bson_iter_t& element) {
  switch (bson_iter_type(&element)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&element);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&element);
    default:
      return std::nullopt;
  }
}

// Only a BSON boolean counts; the integers 0 and 1 are refused.
std::optional<bool> boolean(const bson_iter_t& element) {
  if (bson_iter_type(&element) != BSON_TYPE_BOOL) {
    return std::nullopt;
  }
  return bson_iter_bool(&element);
}

// ---- The buffered path -----------------------------------------------------------------------

std::optional<SearchCondition> condition_from_document(const BsonNode::Document& document) {
  ConditionParts parts;
  for (const BsonElement& element : document.elements) {
    // Starts as true, so an unknown key is passed over without a look at its value.
    bool ok = true;
    if (element.key == FILTER_KEY) {
      ok = set_once(parts.filter, read_search_filter(element.value));
    } else if (element.key == REV_KEY) {
      ok = set_once(parts.rev, boolean(element.value));
    } else if (element.key == FROM_KEY) {
      ok = set_once(parts.from, count(integer(element.value)));
    } else if (element.key == LIMIT_KEY) {
      ok = set_once(parts.limit, count(integer(element.value)));
    }
    if (!ok) {
      return std::nullopt;
    }
  }
  return parts.finish();
}

// Exactly four elements: a fifth one refuses here, unlike on the direct path.
std::optional<SearchCondition> condition_from_array(const BsonNode::Array& array) {
  if (array.elements.size() != 4) {
    return std::nullopt;
  }
  ConditionParts parts;
  // The slots can be filled directly, as each is written once; a value that could not be read
  // leaves its slot empty and finish refuses it.
  parts.filter = read_search_filter(array.elements[0]);
  parts.rev = boolean(array.elements[1]);
  parts.from = count(integer(array.elements[2]));
  parts.limit = count(integer(array.elements[3]));
  return parts.finish();
}

// Takes no level: this path recurses over a tree that already exists and does no depth count of
// its own.
std::optional<SearchFilter> payload_of(Variant variant, const BsonNode& value) {
  switch (variant) {
    case Variant::All:
      if (auto list = filter_list(value)) return filter::All{std::move(*list)};
      break;
    case Variant::Any:
      if (auto list = filter_list(value)) return filter::Any{std::move(*list)};
      break;
    case Variant::Not:
      if (auto inner = read_search_filter(value)) return filter::Not{std::move(*inner)};
      break;
    case Variant::HasUuid:
      if (auto uuid = read_uuid(value)) return filter::HasUuid{*uuid};
      break;
    case Variant::TimestampBetween:
      if (auto b = bounds<std::int64_t>(value))
        return filter::TimestampBetween{b->first, b->second};
      break;
    case Variant::SourceContains:
      if (auto text = text_payload(value)) return filter::SourceContains{std::move(*text)};
      break;
    case Variant::HasTag:
      if (auto text = text_payload(value)) return filter::HasTag{std::move(*text)};
      break;
    case Variant::LevelBetween:
      if (auto b = bounds<std::int32_t>(value)) return filter::LevelBetween{b->first, b->second};
      break;
  }
  return std::nullopt;
}

// An empty array gives an empty list, not a failure, so All and Any can be built with no filters
// inside. One unreadable item refuses the whole list.
std::optional<std::vector<SearchFilter>> filter_list(const BsonNode& value) {
  const auto* array = std::get_if<BsonNode::Array>(&value.value);
  if (array == nullptr) {
    return std::nullopt;
  }
  std::vector<SearchFilter> filters;
  filters.reserve(array->elements.size());
  for (const BsonNode& item : array->elements) {
    auto filter = read_search_filter(item);
    if (!filter) {
      return std::nullopt;
    }
    filters.push_back(std::move(*filter));
  }
  return filters;
}

// Exactly two elements: a third one refuses here, unlike on the direct path.
template <class Int>
std::optional<std::pair<Int, Int>> bounds(const BsonNode& value) {
  const auto* array = std::get_if<BsonNode::Array>(&value.value);
  if (array == nullptr || array->elements.size() != 2) {
    return std::nullopt;
  }
  const auto low = fit<Int>(integer(array->elements[0]));
  const auto high = fit<Int>(integer(array->elements[1]));
  if (!low || !high) {
    return std::nullopt;
  }
  return std::pair{*low, *high};
}

// Strings in the tree were checked as it was read; a binary's bytes are checked here.
std::optional<std::string> text_payload(const BsonNode& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    return *text;
  }
  if (const auto* binary = std::get_if<BsonNode::Bytes>(&value.value)) {
    return utf8_text(binary->bytes.data(), binary->bytes.size());
  }
  return std::nullopt;
}

// An int32 is widened to 64 bits, so callers check ranges in one type whichever width the client
// sent.
std::optional<std::int64_t> integer(const BsonNode& value) {
  if (const auto* small = std::get_if<std::int32_t>(&value.value)) {
    return *small;
  }
  if (const auto* large = std::get_if<std::int64_t>(&value.value)) {
    return *large;
  }
  return std::nullopt;
}

std::optional<bool> boolean(const BsonNode& value) {
  if (const auto* flag = std::get_if<bool>(&value.value)) {
    return *flag;
  }
  return std::nullopt;
}

}  // namespace

}  // namespace varuzova::api
