#include "varuzova/api/protocol.h"

#include <limits>

#include "runtime/utf8.h"
#include "varuzova/api/condition.h"

namespace varuzova::api {

namespace {

constexpr std::string_view BAD_REQUEST = "/Marlune/BadRequest@MARLUNE_VOSK_1";
constexpr std::string_view BAD_REPLY = "/Marlune/BadReply@MARLUNE_VOSK_1";
constexpr std::string_view NOT_IMPLEMENTED = "/Marlune/NotImplemented@MARLUNE_VOSK_1";
constexpr std::string_view PERMISSION_DENIED = "/Marlune/PermissionDenied@MARLUNE_VOSK_1";
constexpr std::string_view DELIVERY_ERROR = "/Marlune/DeliveryError@MARLUNE_VOSK_1";

constexpr std::string_view METHOD_KEY = "method";
constexpr std::string_view PARAMS_KEY = "params";

// Elements beside "method" and "params" are walked whole but kept nowhere, so they need no
// depth bound: the walk keeps its place on the heap.
constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

enum class Method { SearchEntries, ReadEntry };

std::optional<Method> read_method(const bson_iter_t& element);
std::optional<Request> read_params(Method method, const bson_iter_t& element);
std::optional<Request> read_params(Method method, const BsonNode& tree);

bool texts_are_valid(const bson_iter_t& element);
bool is_container(bson_type_t type);
bool enter_container(const bson_iter_t& element, bson_iter_t& child);

std::optional<BsonNode> read_node(const bson_iter_t& element, std::size_t level,
                                  std::size_t max_depth);
std::optional<BsonNode::Document> read_document(const bson_iter_t& first, std::size_t level,
                                                std::size_t max_depth);

}  // namespace

std::string_view call_error_identifier(CallError error) {
  switch (error) {
    case CallError::BadRequest:
      return BAD_REQUEST;
    case CallError::BadReply:
      return BAD_REPLY;
    case CallError::NotImplemented:
      return NOT_IMPLEMENTED;
    case CallError::PermissionDenied:
      return PERMISSION_DENIED;
    case CallError::DeliveryError:
      return DELIVERY_ERROR;
  }
  return BAD_REQUEST;
}

bool has_outer_form(std::span<const std::uint8_t> body) {
  if (body.size() < 5) {
    return false;
  }
  const std::uint32_t field =
      static_cast<std::uint32_t>(body[0]) | static_cast<std::uint32_t>(body[1]) << 8 |
      static_cast<std::uint32_t>(body[2]) << 16 | static_cast<std::uint32_t>(body[3]) << 24;
  const auto length = static_cast<std::int32_t>(field);
  return length >= 0 && static_cast<std::size_t>(length) == body.size() && body.back() == 0;
}

// The elements are read in order. "params" after "method" is decoded where it stands (the
// direct path); before "method" it is read whole into a tree and decoded once the method is
// known (the buffered path). The two paths differ on purpose in what they accept.
std::optional<Request> decode_request(std::span<const std::uint8_t> body) {
  bson_iter_t iter;
  if (!bson_iter_init_from_data(&iter, body.data(), body.size())) {
    return std::nullopt;
  }
  std::optional<Method> method;
  std::optional<Request> direct;
  std::optional<BsonNode> buffered;
  bool params_seen = false;
  while (bson_iter_next(&iter)) {
    const auto key = element_key(iter);
    if (!key) {
      return std::nullopt;
    }
    if (*key == METHOD_KEY) {
      if (method || !(method = read_method(iter))) {
        return std::nullopt;
      }
    } else if (*key == PARAMS_KEY) {
      if (params_seen) {
        return std::nullopt;
      }
      params_seen = true;
      if (method) {
        direct = read_params(*method, iter);
        if (!direct) return std::nullopt;
      } else {
        buffered = read_bson_tree(iter);
        if (!buffered) return std::nullopt;
      }
    } else if (!read_through(iter, UNBOUNDED)) {
      return std::nullopt;
    }
  }
  if (iter.err_off != 0 || !method || !params_seen) {
    return std::nullopt;
  }
  if (direct) {
    return direct;
  }
  return read_params(*method, *buffered);
}

bool BsonNode::Document::operator==(const Document& other) const {
  return elements == other.elements;
}
bool BsonNode::Array::operator==(const Array& other) const { return elements == other.elements; }
bool BsonNode::operator==(const BsonNode& other) const { return value == other.value; }

std::optional<BsonNode> read_bson_tree(const bson_iter_t& element, std::size_t max_depth) {
  return read_node(element, 1, max_depth);
}

std::optional<std::string_view> element_key(const bson_iter_t& element) {
  const char* key = bson_iter_key(&element);
  const std::size_t length = bson_iter_key_len(&element);
  if (!is_valid_text(key, length)) {
    return std::nullopt;
  }
  return std::string_view(key, length);
}

bool is_valid_text(const char* text, std::size_t length) {
  return runtime::is_valid_utf8(std::string_view(text, length));
}

bool enter_document(const bson_iter_t& element, bson_iter_t& child) {
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  switch (bson_iter_type(&element)) {
    case BSON_TYPE_DOCUMENT:
      bson_iter_document(&element, &length, &data);
      break;
    case BSON_TYPE_ARRAY:
      bson_iter_array(&element, &length, &data);
      break;
    default:
      return false;
  }
  // The parent's walk has checked that `length` bytes lie inside it; this checks the frame.
  return data != nullptr && bson_iter_init_from_data(&child, data, length);
}

// An explicit stack of open containers, so that a deeply nested value costs heap, not stack.
bool read_through(const bson_iter_t& element, std::size_t max_depth) {
  std::vector<bson_iter_t> open;
  const auto visit = [&](const bson_iter_t& at) {
    if (!texts_are_valid(at)) {
      return false;
    }
    if (!is_container(bson_iter_type(&at))) {
      return true;
    }
    bson_iter_t child;
    if (open.size() >= max_depth || !enter_container(at, child)) {
      return false;
    }
    open.push_back(child);
    return true;
  };
  if (!visit(element)) {
    return false;
  }
  while (!open.empty()) {
    // Stepped on a local copy: visiting it may grow `open`, which would move its last element.
    bson_iter_t at = open.back();
    if (!bson_iter_next(&at)) {
      if (at.err_off != 0) {
        return false;
      }
      open.pop_back();
      continue;
    }
    open.back() = at;
    if (!element_key(at) || !visit(at)) {
      return false;
    }
  }
  return true;
}

namespace {

std::optional<Method> read_method(const bson_iter_t& element) {
  if (bson_iter_type(&element) != BSON_TYPE_UTF8) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&element, &length);
  const std::string_view name(text, length);
  if (name == SEARCH_ENTRIES_METHOD) {
    return Method::SearchEntries;
  }
  if (name == READ_ENTRY_METHOD) {
    return Method::ReadEntry;
  }
  return std::nullopt;
}

std::optional<Request> read_params(Method method, const bson_iter_t& element) {
  if (method == Method::SearchEntries) {
    if (auto condition = read_search_condition(element)) {
      return SearchEntries{std::move(*condition)};
    }
  } else if (auto uuid = read_uuid(element)) {
    return ReadEntry{*uuid};
  }
  return std::nullopt;
}

std::optional<Request> read_params(Method method, const BsonNode& tree) {
  if (method == Method::SearchEntries) {
    if (auto condition = read_search_condition(tree)) {
      return SearchEntries{std::move(*condition)};
    }
  } else if (auto uuid = read_uuid(tree)) {
    return ReadEntry{*uuid};
  }
  return std::nullopt;
}

// Every text inside one element's value, for the types that hold texts of their own; the
// elements of documents and arrays are checked as they are walked.
bool texts_are_valid(const bson_iter_t& element) {
  std::uint32_t length = 0;
  switch (bson_iter_type(&element)) {
    case BSON_TYPE_UTF8: {
      const char* text = bson_iter_utf8(&element, &length);
      return is_valid_text(text, length);
    }
    case BSON_TYPE_CODE: {
      const char* text = bson_iter_code(&element, &length);
      return is_valid_text(text, length);
    }
    case BSON_TYPE_SYMBOL: {
      const char* text = bson_iter_symbol(&element, &length);
      return is_valid_text(text, length);
    }
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t scope_length = 0;
      const std::uint8_t* scope = nullptr;
      const char* text = bson_iter_codewscope(&element, &length, &scope_length, &scope);
      return text != nullptr && is_valid_text(text, length);
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&element, &options);
      return pattern != nullptr && options != nullptr &&
             is_valid_text(pattern, std::char_traits<char>::length(pattern)) &&
             is_valid_text(options, std::char_traits<char>::length(options));
    }
    case BSON_TYPE_DBPOINTER: {
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&element, &length, &collection, &oid);
      return collection != nullptr && is_valid_text(collection, length);
    }
    default:
      return true;
  }
}

// The types whose value is a document to walk: a code-with-scope's scope is one too.
bool is_container(bson_type_t type) {
  return type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY || type == BSON_TYPE_CODEWSCOPE;
}

// The element's own bounds were checked when it was reached; its frame is checked here and its
// content element by element as the child is walked.
bool enter_container(const bson_iter_t& element, bson_iter_t& child) {
  if (bson_iter_type(&element) == BSON_TYPE_CODEWSCOPE) {
    std::uint32_t length = 0;
    std::uint32_t scope_length = 0;
    const std::uint8_t* scope = nullptr;
    if (bson_iter_codewscope(&element, &length, &scope_length, &scope) == nullptr) {
      return false;
    }
    return bson_iter_init_from_data(&child, scope, scope_length);
  }
  return enter_document(element, child);
}

std::optional<BsonNode> read_node(const bson_iter_t& element, std::size_t level,
                                  std::size_t max_depth) {
  using Value = BsonNode::Value;
  const bson_type_t type = bson_iter_type(&element);
  if (is_container(type)) {
    bson_iter_t child;
    if (level > max_depth || !enter_container(element, child) || !texts_are_valid(element)) {
      return std::nullopt;
    }
    auto document = read_document(child, level + 1, max_depth);
    if (!document) {
      return std::nullopt;
    }
    if (type == BSON_TYPE_DOCUMENT) {
      return BsonNode{Value{std::move(*document)}};
    }
    if (type == BSON_TYPE_CODEWSCOPE) {
      return BsonNode{Value{BsonNode::Other{type}}};
    }
    BsonNode::Array array;
    array.elements.reserve(document->elements.size());
    for (auto& item : document->elements) {
      array.elements.push_back(std::move(item.value));
    }
    return BsonNode{Value{std::move(array)}};
  }
  switch (type) {
    case BSON_TYPE_NULL:
      return BsonNode{Value{BsonNode::Null{}}};
    case BSON_TYPE_BOOL:
      return BsonNode{Value{std::in_place_type<bool>, bson_iter_bool(&element)}};
    case BSON_TYPE_INT32:
      return BsonNode{Value{std::in_place_type<std::int32_t>, bson_iter_int32(&element)}};
    case BSON_TYPE_INT64:
      return BsonNode{Value{std::in_place_type<std::int64_t>, bson_iter_int64(&element)}};
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&element, &length);
      if (!is_valid_text(text, length)) {
        return std::nullopt;
      }
      return BsonNode{Value{std::in_place_type<std::string>, text, length}};
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
      std::uint32_t length = 0;
      const std::uint8_t* bytes = nullptr;
      bson_iter_binary(&element, &subtype, &length, &bytes);
      if (subtype != BSON_SUBTYPE_BINARY) {
        return BsonNode{Value{BsonNode::Other{type}}};
      }
      return BsonNode{Value{BsonNode::Bytes{std::vector<std::uint8_t>(bytes, bytes + length)}}};
    }
    default:
      if (!texts_are_valid(element)) {
        return std::nullopt;
      }
      return BsonNode{Value{BsonNode::Other{type}}};
  }
}

// The elements of one document or array, `first` standing before the first of them; arrays
// drop the keys afterwards, but they are checked all the same. (Iterators are not taken by
// value: libbson wants them more aligned than an argument slot is.)
std::optional<BsonNode::Document> read_document(const bson_iter_t& first, std::size_t level,
                                                std::size_t max_depth) {
  bson_iter_t child = first;
  BsonNode::Document document;
  while (bson_iter_next(&child)) {
    const auto key = element_key(child);
    if (!key) {
      return std::nullopt;
    }
    auto value = read_node(child, level, max_depth);
    if (!value) {
      return std::nullopt;
    }
    document.elements.push_back(BsonElement{std::string(*key), std::move(*value)});
  }
  if (child.err_off != 0) {
    return std::nullopt;
  }
  return document;
}

}  // namespace

}  // namespace varuzova::api
