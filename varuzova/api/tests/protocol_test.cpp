/*
 * Builds request bodies as JSON or as raw BSON bytes and checks which of them the decoding
 * functions accept and what they yield. The tests go from the outside in: first the frame of a
 * body, then the envelope with its method and params, then the entry identifier inside params, and
 * finally the tree that params are read into on the buffered path. JSON serves for well-formed
 * input. Bytes put together by hand serve for text, frames and element types that are broken. Most
 * tests loop over a table of cases and print the case on failure.
 */
#include "varuzova/api/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varuzova/api/tests/bson_builders.h"

namespace varuzova::api {
namespace {

using namespace testing;

// This constant, the base64 text and the byte array below spell one identifier, so a change to one
// needs the same change in the other two.
const std::string UUID_TEXT = "0189f7a2-3b4c-7d5e-8f60-0123456789ab";
// The same identifier as base64 of its 16 bytes, and as 16 byte values.
const std::string UUID_BASE64 = "AYn3ojtMfV6PYAEjRWeJqw==";
const std::string UUID_ARRAY =
    "[1, 137, 247, 162, 59, 76, 125, 94, 143, 96, 1, 35, 69, 103, 137, 171]";

// The subtype is given as hex digits, as extended JSON writes it: "00" is generic binary and "04"
// is the UUID subtype.
std::string binary_json(std::string_view base64, std::string_view subtype) {
  return R"({"$binary": {"base64": ")" + std::string(base64) + R"(", "subType": ")" +
         std::string(subtype) + R"("}})";
}

// Dereferences the parse result unchecked, so UUID_TEXT must stay a text that parses.
runtime::Uuid the_uuid() { return *runtime::Uuid::parse(UUID_TEXT); }

TEST(OuterForm, LengthFieldAndLastByte) {
  struct Case {
    std::vector<std::uint8_t> body;
    bool accepted;
  };
  // An accepted body has at least five bytes, states its own size in the first four, low byte
  // first, and ends in zero. All four length bytes count: {5, 0, 0, 1, 0} states 5 + 16777216
  // bytes, not 5.
  const std::vector<Case> cases = {
      {{}, false},
      {{4, 0, 0, 0}, false},
      {{5, 0, 0, 0, 0}, true},
      {{6, 0, 0, 0, 0}, false},
      {{4, 0, 0, 0, 0}, false},
      {{5, 0, 0, 0, 1}, false},
      {{6, 0, 0, 0, 0x0a, 0}, true},  // the outer form looks at no element
      {{0xff, 0xff, 0xff, 0xff, 0}, false},
      {{5, 0, 0, 1, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_outer_form(c.body), c.accepted) << ::testing::PrintToString(c.body);
  }
}

// Generic binary is a form both paths take, so one params text must give the same identifier on
// each. The forms on which the paths differ are in FormsOnBothPaths.
TEST(Envelope, ParamsBeforeOrAfterMethodReadTheSameEntry) {
  const std::string params = binary_json(UUID_BASE64, "00");
  EXPECT_EQ(read_json(params, Path::Direct), the_uuid());
  EXPECT_EQ(read_json(params, Path::Buffered), the_uuid());
}

TEST(Envelope, Table) {
  // Both names become std::string because two string literals cannot be joined with +.
  const std::string read = std::string(READ_ENTRY_METHOD);
  const std::string search = std::string(SEARCH_ENTRIES_METHOD);
  const std::string uuid = binary_json(UUID_BASE64, "00");
  // Fits the search method only: the table accepts it there and refuses it under the read method.
  const std::string condition = R"({"filter": {"All": []}, "rev": false, "from": 0, "limit": 1})";
  struct Case {
    std::string json;
    bool accepted;
  };
  // Unknown keys are ignored wherever they stand and whatever sound value they hold. Keys are
  // matched by exact case, so "Method" and "PARAMS" count as unknown and not as a second method or
  // params.
  const std::vector<Case> cases = {
      {R"({"x": {"a": [1, {"b": null}]}, "method": ")" + read + R"(", "params": )" + uuid + "}",
       true},
      {R"({"method": ")" + read + R"(", "y": 1.5, "params": )" + uuid + "}", true},
      {R"({"params": )" + uuid + R"(, "z": "text", "method": ")" + read + R"("})", true},
      {R"({"method": ")" + read + R"(", "params": )" + uuid +
           R"(, "z": {"$oid": "0123456789abcdef01234567"}})",
       true},
      {R"({"Method": "x", "method": ")" + read + R"(", "PARAMS": 1, "params": )" + uuid + "}",
       true},
      {R"({"method": ")" + search + R"(", "params": )" + condition + "}", true},
      // a second "params" or "method", whatever it holds
      {R"({"method": ")" + read + R"(", "params": )" + uuid + R"(, "params": )" + uuid + "}",
       false},
      {R"({"params": )" + uuid + R"(, "method": ")" + read + R"(", "params": )" + uuid + "}",
       false},
      {R"({"method": ")" + read + R"(", "method": ")" + read + R"(", "params": )" + uuid + "}",
       false},
      // one of the two missing
      {R"({"method": ")" + read + R"("})", false},
      {R"({"params": )" + uuid + "}", false},
      {R"({})", false},
      // the method compared whole, byte for byte, and only as a string
      {R"({"method": ")" + read + R"( ", "params": )" + uuid + "}", false},
      {R"({"method": "/rud.evirevi.ze/Varuzova/readentry@VARUZOVA_0.1.0", "params": )" + uuid + "}",
       false},
      {R"({"method": "/rud.evirevi.ze/Varuzova/ReadEntry", "params": )" + uuid + "}", false},
      {R"({"method": {")" + read + R"(": 1}, "params": )" + uuid + "}", false},
      {R"({"method": [")" + read + R"("], "params": )" + uuid + "}", false},
      // the payload must fit the method it names
      {R"({"method": ")" + search + R"(", "params": )" + uuid + "}", false},
      {R"({"method": ")" + read + R"(", "params": )" + condition + "}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_json(c.json).has_value(), c.accepted) << c.json;
  }
}

// An ignored element is still checked to its full depth. These bodies are assembled from raw bytes
// because JSON text cannot express a wrong length, a missing end byte or an unknown type.
TEST(Envelope, ExtraElementsMustBeWellFormed) {
  const std::string m = element(STRING, "method", string_value(READ_ENTRY_METHOD));
  // Sixteen bytes of 'u' are a valid identifier as far as length goes, so only the extra element
  // decides whether a body is accepted.
  const std::string p = element(BINARY, "params", binary_value(0, std::string(16, 'u')));
  // A document whose one element has the unknown type 0x20.
  const std::string broken_document = le32(8) +
                                      "\x20"
                                      "a" +
                                      '\0' + '\0';
  struct Case {
    std::string name;
    std::string extra;
    bool accepted;
  };
  // Most cases break one thing. FF occurs nowhere in UTF-8, C0 AF is an overlong slash, and ED A0
  // 80 encodes the surrogate U+D800. In the frame cases le32(5) states the true length, which
  // leaves the nonzero last byte as the only fault, while le32(4) is below the five bytes of an
  // empty document.
  const std::vector<Case> cases = {
      {"sound", element(DOCUMENT, "x", document({element(STRING, "s", string_value("ok"))})), true},
      {"invalid text inside",
       element(DOCUMENT, "x", document({element(STRING, "s", string_value("\xff"))})), false},
      {"invalid key inside",
       element(DOCUMENT, "x", document({element(INT32, "\xc0\xaf", int32_value(1))})), false},
      {"invalid key", element(INT32, "\xed\xa0\x80", int32_value(1)), false},
      {"malformed inside", element(DOCUMENT, "x", broken_document), false},
      {"bad boolean", element(BOOLEAN, "b", std::string(1, '\x02')), false},
      // C0 80 is the overlong form of U+0000, which no valid UTF-8 text holds
      {"overlong zero in a text", element(STRING, "s", string_value("a\xc0\x80")), false},
      {"overlong zero in a key", element(INT32, "k\xc0\x80", int32_value(1)), false},
      // libbson steps into a nested document without checking its own frame
      {"document of four bytes", element(DOCUMENT, "x", le32(4)), false},
      {"document not ended by a zero byte", element(DOCUMENT, "x", le32(5) + '\x07'), false},
      {"array not ended by a zero byte",
       element(ARRAY, "x", le32(8) + element(0x0a, "0", "") + '\x05'), false},
      {"nested document not ended by a zero byte",
       element(DOCUMENT, "x", document({element(DOCUMENT, "y", le32(5) + '\x01')})), false},
  };
  for (const auto& c : cases) {
    // The extra element is tried before, between and after the two known ones, and also after them
    // in reverse order. A check that stopped once method and params were found would miss the last
    // two.
    for (const auto& body : {document({c.extra, m, p}), document({m, c.extra, p}),
                             document({m, p, c.extra}), document({p, m, c.extra})}) {
      EXPECT_EQ(decode_raw(body).has_value(), c.accepted) << c.name;
    }
  }
}

// An empty document takes 5 bytes and each level adds 8: length 4, type 1, key "a" with its zero
// 2, end byte 1. The 7000 levels therefore take 56005 bytes, and a walk using one stack frame per
// level would grow its stack with them.
TEST(Envelope, DeeplyNestedExtraElementIsWalkedWithoutRecursion) {
  std::string nested = document({});
  for (int i = 0; i < 7000; ++i) {
    nested = document({element(DOCUMENT, "a", nested)});
  }
  const std::string body =
      document({element(DOCUMENT, "extra", nested),
                element(STRING, "method", string_value(READ_ENTRY_METHOD)),
                element(BINARY, "params", binary_value(0, std::string(16, 'u')))});
  // Shows that a body within the size limit can really nest this deeply.
  ASSERT_LE(body.size(), MAX_BODY_SIZE);
  EXPECT_TRUE(decode_raw(body));
}

// Both paths take 16 bytes of binary subtype 00. Beyond that they differ: the direct path takes an
// array of 16 integers and no text, the buffered path takes text and no array.
TEST(ReadEntryIdentifier, FormsOnBothPaths) {
  struct Case {
    std::string params;
    bool direct;
    bool buffered;
  };
  // Text may be hyphenated, plain, upper case, braced or prefixed with urn:uuid: in either case,
  // but a bare uuid: prefix is refused. An array needs exactly 16 integers from 0 to 255, so 256,
  // -1 and the floating-point 171.0 fail even though the other 15 elements are right.
  const std::vector<Case> cases = {
      {binary_json(UUID_BASE64, "00"), true, true},
      {UUID_ARRAY, true, false},
      {"\"" + UUID_TEXT + "\"", false, true},
      {R"("0189f7a23b4c7d5e8f600123456789ab")", false, true},
      {R"("0189F7A2-3B4C-7D5E-8F60-0123456789AB")", false, true},
      {R"("{0189f7a2-3b4c-7d5e-8f60-0123456789ab}")", false, true},
      {R"("URN:UUID:0189f7a2-3b4c-7d5e-8f60-0123456789ab")", false, true},
      {R"("urn:uuid:0189f7a2-3b4c-7d5e-8f60-0123456789ab")", false, true},
      {binary_json(UUID_BASE64, "04"), false, false},
      {binary_json("AYn3ojtMfV6PYAEjRWeJ", "00"), false, false},      // 15 bytes
      {binary_json("AYn3ojtMfV6PYAEjRWeJq6s=", "00"), false, false},  // 17 bytes
      {R"([1, 137, 247, 162, 59, 76, 125, 94, 143, 96, 1, 35, 69, 103, 137])", false, false},
      {R"([1, 137, 247, 162, 59, 76, 125, 94, 143, 96, 1, 35, 69, 103, 137, 171, 0])", false,
       false},
      {R"([1, 137, 247, 162, 59, 76, 125, 94, 143, 96, 1, 35, 69, 103, 137, 256])", false, false},
      {R"([1, 137, 247, 162, 59, 76, 125, 94, 143, 96, 1, 35, 69, 103, 137, -1])", false, false},
      {R"([1, 137, 247, 162, 59, 76, 125, 94, 143, 96, 1, 35, 69, 103, 137, 171.0])", false, false},
      {R"("0189f7a2-3b4c-7d5e-8f60-0123456789a")", false, false},
      {R"("uuid:0189f7a2-3b4c-7d5e-8f60-0123456789ab")", false, false},
      {R"({"$oid": "0123456789abcdef01234567"})", false, false},
      {R"({"uuid": ")" + UUID_TEXT + "\"}", false, false},
      {"null", false, false},
  };
  for (const auto& c : cases) {
    const auto direct = read_json(c.params, Path::Direct);
    const auto buffered = read_json(c.params, Path::Buffered);
    EXPECT_EQ(direct.has_value(), c.direct) << c.params;
    EXPECT_EQ(buffered.has_value(), c.buffered) << c.params;
    // The value is compared only when there is one, since dereferencing an empty result is
    // undefined. A wrongly empty result has already failed above.
    if (direct) EXPECT_EQ(*direct, the_uuid()) << c.params;
    if (buffered) EXPECT_EQ(*buffered, the_uuid()) << c.params;
  }
}

// Plain JSON numbers this small become 32-bit integers, so $numberLong is needed to get 64-bit
// elements into the array.
TEST(ReadEntryIdentifier, ArrayOfInt64BytesOnTheDirectPath) {
  std::string params = "[";
  for (int byte : the_uuid().bytes) {
    params += R"({"$numberLong": ")" + std::to_string(byte) + R"("},)";
  }
  // Overwrites the comma left after the last element, which closes the array.
  params.back() = ']';
  EXPECT_EQ(read_json(params, Path::Direct), the_uuid());
}

// ---- the tree of the buffered path ----

std::optional<BsonNode> tree_of(const std::string& raw_value, std::uint8_t type,
                                std::size_t max_depth = MAX_PARAMS_DEPTH) {
  // A value can only be read through an iterator standing on an element, so it is wrapped under
  // the key "v". The wrapper must outlive the iterator, which points into its bytes.
  const std::string holder = document({element(type, "v", raw_value)});
  bson_iter_t iter;
  if (!bson_iter_init_from_data(&iter, bytes_of(holder).data(), holder.size()) ||
      !bson_iter_next(&iter)) {
    // The empty result returned here looks like a refusal. Without the recorded failure, a badly
    // built test value would pass every EXPECT_FALSE on this function.
    ADD_FAILURE() << "test value did not parse";
    return std::nullopt;
  }
  return read_bson_tree(iter, max_depth);
}

TEST(BsonTree, KeepsOrderTextsBytesAndNumbers) {
  const auto json = from_json(R"({"v": {"b": [1, {"$numberLong": "2"}, "three"], "a": null,
      "t": true, "x": {"$binary": {"base64": "AQI=", "subType": "00"}},
      "y": {"$binary": {"base64": "AQI=", "subType": "04"}}, "d": 1.5}})");
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_from_data(&iter, json.data(), json.size()));
  // A fresh iterator stands before the first element; this step moves it onto "v".
  ASSERT_TRUE(bson_iter_next(&iter));
  const auto tree = read_bson_tree(iter);
  ASSERT_TRUE(tree);

  using V = BsonNode::Value;
  BsonNode::Array list;
  list.elements = {BsonNode{V{std::int32_t{1}}}, BsonNode{V{std::int64_t{2}}},
                   BsonNode{V{std::string("three")}}};
  // Both integer widths stay distinct, and binary of subtype 00 keeps its bytes (AQI= is 1, 2).
  // Binary of subtype 04 and the double keep nothing but their BSON type.
  BsonNode::Document expected;
  expected.elements = {
      {"b", BsonNode{V{list}}},
      {"a", BsonNode{V{BsonNode::Null{}}}},
      {"t", BsonNode{V{std::in_place_type<bool>, true}}},
      {"x", BsonNode{V{BsonNode::Bytes{{1, 2}}}}},
      {"y", BsonNode{V{BsonNode::Other{BSON_TYPE_BINARY}}}},
      {"d", BsonNode{V{BsonNode::Other{BSON_TYPE_DOUBLE}}}},
  };
  EXPECT_EQ(*tree, BsonNode{V{expected}});
}

TEST(BsonTree, RefusesWhatCannotBeRead) {
  // The stated length is right: 4 + type 1 + key 2 + end byte 1 = 8, so the unknown type is the
  // only fault. The literals are split because "\x20a" would be read as one hex escape.
  const std::string bad_inner = le32(8) +
                                "\x20"
                                "a" +
                                '\0' + '\0';
  struct Case {
    std::string name;
    std::uint8_t type;
    std::string value;
  };
  // E2 82 is a three-byte character cut short. The other cases put the fault in a key, an array
  // element or an inner frame, so a check of the outermost value alone would not catch them.
  const std::vector<Case> cases = {
      {"invalid string", STRING, string_value("a\xe2\x82")},
      {"invalid key", DOCUMENT, document({element(INT32, "\xff", int32_value(0))})},
      {"invalid string in an array", ARRAY, document({element(STRING, "0", string_value("\xc0"))})},
      {"malformed inside", DOCUMENT, document({element(DOCUMENT, "i", bad_inner)})},
      {"overlong zero", STRING, string_value("\xc0\x80")},
      {"document not ended by a zero byte", DOCUMENT, le32(5) + '\x07'},
      {"array of four bytes inside", DOCUMENT, document({element(ARRAY, "i", le32(4))})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(tree_of(c.value, c.type)) << c.name;
  }
  // The length 3 is given because a std::string made from the bare literal would end at the zero.
  // A real zero byte is accepted, unlike its overlong form C0 80 above.
  EXPECT_TRUE(tree_of(string_value(std::string("a\0b", 3)), STRING)) << "U+0000 is a character";
}

// The innermost empty document counts as a level, so the loop starts at 1: three levels are two
// wrappings around it.
std::string nested_documents(int levels) {
  std::string value = document({});
  for (int i = 1; i < levels; ++i) {
    value = document({element(DOCUMENT, "a", value)});
  }
  return value;
}

// The value itself is level one and the wrapper added by tree_of is not counted. A depth equal to
// the bound is accepted and one more is refused, for the default bound (24 and 25) as for a given
// one (3 and 4).
TEST(BsonTree, DepthBound) {
  EXPECT_TRUE(tree_of(nested_documents(24), DOCUMENT));
  EXPECT_FALSE(tree_of(nested_documents(25), DOCUMENT));
  EXPECT_FALSE(tree_of(nested_documents(6000), DOCUMENT));
  EXPECT_TRUE(tree_of(nested_documents(3), DOCUMENT, 3));
  EXPECT_FALSE(tree_of(nested_documents(4), DOCUMENT, 3));
  EXPECT_TRUE(tree_of(int32_value(1), INT32, 0)) << "scalars are no level";

  // A tree at the bound copies and compares like any other.
  const auto tree = tree_of(nested_documents(24), DOCUMENT);
  ASSERT_TRUE(tree);
  const BsonNode copy = *tree;
  EXPECT_EQ(copy, *tree);
}

// The texts are written out in full here. The reply tests take theirs from call_error_identifier
// itself and would not notice if one changed.
TEST(CallErrorIdentifiers, TheFiveKinds) {
  EXPECT_EQ(call_error_identifier(CallError::BadRequest), "/Marlune/BadRequest@MARLUNE_VOSK_1");
  EXPECT_EQ(call_error_identifier(CallError::BadReply), "/Marlune/BadReply@MARLUNE_VOSK_1");
  EXPECT_EQ(call_error_identifier(CallError::NotImplemented),
            "/Marlune/NotImplemented@MARLUNE_VOSK_1");
  EXPECT_EQ(call_error_identifier(CallError::PermissionDenied),
            "/Marlune/PermissionDenied@MARLUNE_VOSK_1");
  EXPECT_EQ(call_error_identifier(CallError::DeliveryError),
            "/Marlune/DeliveryError@MARLUNE_VOSK_1");
}

}  // namespace
}  // namespace varuzova::api
