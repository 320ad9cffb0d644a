/*
 * Turns log entries and call errors into the BSON bodies that clients receive. `reply_entry` and
 * `reply_entries` build a whole success document under "value", and `encode_reply` then either
 * copies those bytes to the output or writes an "error" document in their place. Entries nested in
 * a reply and entries encoded alone both go through `fill_entry`, so they have the same layout.
 * Failures travel upwards as false, and a half-built document is dropped, not sent.
 */
#include "varuzova/api/reply.h"

#include <climits>
#include <string>

namespace varuzova::api {

namespace {

constexpr std::string_view VALUE_KEY = "value";
constexpr std::string_view ERROR_KEY = "error";

// A bson_t on the stack, released on every path.
class Document {
 public:
  Document() { bson_init(&doc_); }
  ~Document() { bson_destroy(&doc_); }
  // A copy would share the heap buffer of a grown document, and both destructors would free it.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  bson_t* get() { return &doc_; }
  // The bytes are copied out because the buffer goes away with this object.
  std::vector<std::uint8_t> bytes() const {
    const std::uint8_t* data = bson_get_data(&doc_);
    return std::vector<std::uint8_t>(data, data + doc_.len);
  }

 private:
  bson_t doc_;
};

bool append_entry(bson_t* parent, std::string_view key, const LogEntry& entry);
bool fill_entry(bson_t* document, const LogEntry& entry);
bool append_text(bson_t* document, std::string_view key, std::string_view text);
bool append_texts(bson_t* document, std::string_view key, const std::vector<std::string>& texts);
int key_length(std::string_view key) { return static_cast<int>(key.size()); }

}  // namespace

std::optional<std::vector<std::uint8_t>> entry_to_document(const LogEntry& entry) {
  Document document;
  if (!fill_entry(document.get(), entry)) {
    return std::nullopt;
  }
  return document.bytes();
}

ApiReply reply_entry(const std::optional<LogEntry>& entry) {
  Document document;
  // A missing entry is a success with a null value, not an error.
  const bool built =
      entry ? append_entry(document.get(), VALUE_KEY, *entry)
            : bson_append_null(document.get(), VALUE_KEY.data(), key_length(VALUE_KEY));
  if (!built) {
    return tl::unexpected(CallError::BadRequest);
  }
  return document.bytes();
}

// Building stops as soon as the list alone outgrows a frame: such a reply is never sent, and a
// search over several sinks may bring back far more than that.
ApiReply reply_entries(const std::vector<LogEntry>& entries) {
  Document document;
  bson_t list;
  if (!bson_append_array_begin(document.get(), VALUE_KEY.data(), key_length(VALUE_KEY), &list)) {
    return tl::unexpected(CallError::BadRequest);
  }
  bool built = true;
  // Array keys are the decimal indexes "0", "1" and so on. A list of exactly 65535 bytes passes
  // here, but "value" and the outer document add 12 more, so `encode_reply` still has to check the
  // final size.
  for (std::size_t i = 0; i < entries.size() && built; ++i) {
    built = append_entry(&list, std::to_string(i), entries[i]) && list.len <= MAX_BODY_SIZE;
  }
  // The array is closed before `built` is looked at, so the parent is completed even after a
  // failed append.
  if (!bson_append_array_end(document.get(), &list) || !built) {
    return tl::unexpected(CallError::BadRequest);
  }
  return document.bytes();
}

bool encode_reply(const ApiReply& reply, std::vector<std::uint8_t>& buffer) {
  if (reply && reply->size() <= MAX_BODY_SIZE) {
    buffer.insert(buffer.end(), reply->begin(), reply->end());
    return true;
  }
  // Two cases arrive here: a success that is too long, and a real error, which keeps its own code.
  const CallError error = reply ? CallError::BadRequest : reply.error();
  Document document;
  // Nothing has been added to `buffer` yet, so it is unchanged when this returns false.
  if (!append_text(document.get(), ERROR_KEY, call_error_identifier(error))) {
    return false;
  }
  const std::uint8_t* data = bson_get_data(document.get());
  buffer.insert(buffer.end(), data, data + document.get()->len);
  return true;
}

namespace {

bool append_entry(bson_t* parent, std::string_view key, const LogEntry& entry) {
  bson_t child;
  if (!bson_append_document_begin(parent, key.data(), key_length(key), &child)) {
    return false;
  }
  const bool filled = fill_entry(&child, entry);
  return bson_append_document_end(parent, &child) && filled;
}

// Exactly these seven elements, in this order and with these types: clients read them so.
bool fill_entry(bson_t* document, const LogEntry& entry) {
  return append_text(document, "uuid", entry.uuid.to_string()) &&
         bson_append_int64(document, "timestamp", -1, entry.timestamp) &&
         append_text(document, "source", entry.source) &&
         append_texts(document, "tags", entry.tags) &&
         bson_append_int32(document, "level", -1, entry.level) &&
         append_text(document, "message", entry.message) &&
         append_texts(document, "payloads", entry.payloads);
}

bool append_text(bson_t* document, std::string_view key, std::string_view text) {
  // The limit must be tested before the cast: a longer text would turn into a negative length,
  // which libbson takes as a request to measure the text up to its first zero byte.
  if (text.size() > INT_MAX) {
    return false;
  }
  return bson_append_utf8(document, key.data(), key_length(key), text.data(),
                          static_cast<int>(text.size()));
}

bool append_texts(bson_t* document, std::string_view key, const std::vector<std::string>& texts) {
  bson_t list;
  if (!bson_append_array_begin(document, key.data(), key_length(key), &list)) {
    return false;
  }
  bool appended = true;
  // No texts still gives an empty array, so the element is present in every complete entry.
  for (std::size_t i = 0; i < texts.size() && appended; ++i) {
    appended = append_text(&list, std::to_string(i), texts[i]);
  }
  return bson_append_array_end(document, &list) && appended;
}

}  // namespace

}  // namespace varuzova::api
