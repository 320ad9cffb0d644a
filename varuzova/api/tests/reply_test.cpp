/*
 * Checks how log entries, empty results and errors become reply bodies. An entry is turned into a
 * document, reply_entry and reply_entries wrap one or several under "value", and encode_reply
 * appends the result, or an error document, to a buffer. Results are compared as exact bytes where
 * they are short, and otherwise through libbson as a list of keys and types or as canonical JSON.
 * The last tests look at bodies around and beyond MAX_BODY_SIZE.
 */
#include "varuzova/api/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varuzova::api {
namespace {

// The key is a copy, because the iterator's key points into the bytes being read.
struct Element {
  std::string key;
  bson_type_t type;
};

// Lists the top level only; arrays are not entered.
std::vector<Element> elements_of(const std::vector<std::uint8_t>& bytes) {
  bson_iter_t iter;
  std::vector<Element> out;
  if (!bson_iter_init_from_data(&iter, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a document";
    return out;
  }
  while (bson_iter_next(&iter)) {
    out.push_back({bson_iter_key(&iter), bson_iter_type(&iter)});
  }
  // The iterator stops the same way at the end and at corrupt data. A nonzero err_off tells the
  // two apart.
  EXPECT_EQ(iter.err_off, 0u);
  return out;
}

// Problems come back as marker texts, so the caller's comparison fails and shows them. The bson_t
// is a view of the given bytes and owns nothing that would need destroying.
std::string json_of(const std::vector<std::uint8_t>& bytes) {
  bson_t doc;
  if (!bson_init_static(&doc, bytes.data(), bytes.size())) return "<not a document>";
  // libbson allocates this text, so it is copied into a std::string and released with bson_free,
  // which accepts null.
  char* text = bson_as_canonical_extended_json(&doc, nullptr);
  std::string out = text == nullptr ? "<no json>" : text;
  bson_free(text);
  return out;
}

// Holds values that show conversion errors: an upper-case identifier that must come out in lower
// case, a timestamp beyond 32 bits, a negative level, a two-byte character, and a message with a
// zero byte inside, whose length 11 is given so that it is not cut at "hello".
LogEntry sample_entry() {
  LogEntry entry;
  entry.uuid = *runtime::Uuid::parse("0189F7A2-3B4C-7D5E-8F60-0123456789AB");
  entry.timestamp = 1700000000123;
  entry.source = "unix:host";
  entry.tags = {"a", "b\xc3\xa9"};
  entry.level = -100;
  entry.message = std::string("hello\0world", 11);
  entry.payloads = {};
  return entry;
}

TEST(EntryDocument, SevenElementsInOrderWithTheirTypes) {
  const auto document = entry_to_document(sample_entry());
  ASSERT_TRUE(document);
  const std::vector<std::pair<std::string, bson_type_t>> expected = {
      {"uuid", BSON_TYPE_UTF8},     {"timestamp", BSON_TYPE_INT64}, {"source", BSON_TYPE_UTF8},
      {"tags", BSON_TYPE_ARRAY},    {"level", BSON_TYPE_INT32},     {"message", BSON_TYPE_UTF8},
      {"payloads", BSON_TYPE_ARRAY}};
  const auto elements = elements_of(*document);
  // Stops the test on a wrong count, since the loop below would index past the end.
  ASSERT_EQ(elements.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(elements[i].key, expected[i].first);
    EXPECT_EQ(elements[i].type, expected[i].second) << expected[i].first;
  }
  // Canonical JSON writes the integer width out, as $numberLong or $numberInt, so a changed width
  // changes this text.
  EXPECT_EQ(json_of(*document),
            R"({ "uuid" : "0189f7a2-3b4c-7d5e-8f60-0123456789ab", "timestamp" : { "$numberLong" : )"
            R"("1700000000123" }, "source" : "unix:host", "tags" : [ "a", "bé" ], "level" : )"
            R"({ "$numberInt" : "-100" }, "message" : "hello\u0000world", "payloads" : [  ] })");
}

TEST(Replies, ExactBytesOfTheEmptyAnswers) {
  // 12 bytes: length 4, type 1, "value" with its zero 6, end byte 1; null itself takes none. The
  // empty list adds a five-byte empty array, which makes 17.
  const std::vector<std::uint8_t> null_value = {12, 0, 0, 0, 0x0a, 'v', 'a', 'l', 'u', 'e', 0, 0};
  const std::vector<std::uint8_t> empty_list = {17,  0, 0, 0, 0x04, 'v', 'a', 'l', 'u',
                                                'e', 0, 5, 0, 0,    0,   0,   0};
  EXPECT_EQ(reply_entry(std::nullopt), null_value);
  EXPECT_EQ(reply_entries({}), empty_list);
}

TEST(Replies, ValueHoldsTheEntryOrTheListInOrder) {
  const LogEntry first = sample_entry();
  LogEntry second = sample_entry();
  // The second entry gets another identifier and a payload, so swapped or repeated entries would
  // change the JSON.
  second.uuid = runtime::Uuid::nil();
  second.payloads = {"p"};

  const auto one = reply_entry(first);
  ASSERT_TRUE(one);
  const std::string entry_json = json_of(*entry_to_document(first));
  EXPECT_EQ(json_of(*one), R"({ "value" : )" + entry_json + " }");

  const auto list = reply_entries({first, second});
  ASSERT_TRUE(list);
  EXPECT_EQ(json_of(*list),
            R"({ "value" : [ )" + entry_json + ", " + json_of(*entry_to_document(second)) + " ] }");
}

// An error is a reply like any other: encoding it succeeds and writes a document with the single
// key "error".
TEST(EncodeReply, ErrorsAsTheirIdentifiers) {
  for (const CallError error :
       {CallError::BadRequest, CallError::BadReply, CallError::NotImplemented,
        CallError::PermissionDenied, CallError::DeliveryError}) {
    std::vector<std::uint8_t> buffer;
    ASSERT_TRUE(encode_reply(tl::unexpected(error), buffer));
    EXPECT_EQ(json_of(buffer),
              R"({ "error" : ")" + std::string(call_error_identifier(error)) + R"(" })");
  }
}

TEST(EncodeReply, AppendsASuccessDocumentUnchanged) {
  const auto reply = reply_entry(sample_entry());
  ASSERT_TRUE(reply);
  // The byte already in the buffer must survive in front of the reply, which shows that
  // encode_reply appends and does not overwrite.
  std::vector<std::uint8_t> buffer = {0xAA};
  ASSERT_TRUE(encode_reply(reply, buffer));
  ASSERT_EQ(buffer.size(), reply->size() + 1);
  EXPECT_EQ(buffer[0], 0xAA);
  EXPECT_TRUE(std::equal(reply->begin(), reply->end(), buffer.begin() + 1));
}

// An entry whose {"value": entry} reply is exactly `size` bytes long.
LogEntry entry_with_reply_size(std::size_t size) {
  LogEntry entry = sample_entry();
  entry.message.clear();
  // Measured with an empty message. Each 'm' then adds exactly one byte, as the string's length
  // field has a fixed width. `size` must not be below this base, or the subtraction wraps around.
  const std::size_t base = reply_entry(entry)->size();
  entry.message.assign(size - base, 'm');
  return entry;
}

// A body of exactly MAX_BODY_SIZE passes unchanged. One byte more and encode_reply still succeeds,
// but writes the BadRequest document in its place.
TEST(EncodeReply, BodyThatCannotBeFramedBecomesBadRequest) {
  const std::string bad_request =
      R"({ "error" : ")" + std::string(call_error_identifier(CallError::BadRequest)) + R"(" })";

  const auto fits = reply_entry(entry_with_reply_size(MAX_BODY_SIZE));
  ASSERT_TRUE(fits);
  ASSERT_EQ(fits->size(), MAX_BODY_SIZE);
  std::vector<std::uint8_t> buffer;
  ASSERT_TRUE(encode_reply(fits, buffer));
  EXPECT_EQ(buffer, *fits);

  const auto too_long = reply_entry(entry_with_reply_size(MAX_BODY_SIZE + 1));
  // reply_entry itself sets no limit at this size; the replacement happens in encode_reply.
  ASSERT_TRUE(too_long);
  ASSERT_EQ(too_long->size(), MAX_BODY_SIZE + 1);
  // Needed because encode_reply would append to the previous body.
  buffer.clear();
  ASSERT_TRUE(encode_reply(too_long, buffer));
  EXPECT_EQ(json_of(buffer), bad_request);
}

// Unlike reply_entry, reply_entries reports the excess itself, returning BadRequest in place of a
// document.
TEST(ReplyEntries, AListOutgrowingAFrameCannotBeBuilt) {
  LogEntry entry = sample_entry();
  entry.message.assign(1000, 'm');
  std::vector<LogEntry> entries(40, entry);  // about 40 kB: fits
  const auto fits = reply_entries(entries);
  ASSERT_TRUE(fits);
  EXPECT_LE(fits->size(), MAX_BODY_SIZE);

  // 8192 entries with messages of 1000 bytes come to more than 8 million bytes.
  entries.resize(4096 * 2, entry);  // a search over two sinks, far beyond a frame
  EXPECT_EQ(reply_entries(entries), ApiReply(tl::unexpected(CallError::BadRequest)));
}

}  // namespace
}  // namespace varuzova::api
