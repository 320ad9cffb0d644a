/*
 * Pins down which search conditions and filters decode, and to what, with "params" placed after
 * "method" (direct) and before it (buffered). The JSON tables compare whole decoded conditions,
 * while the raw cases mostly compare acceptance only, since their subject is malformed bytes,
 * broken frames and nesting depth. The two paths differ on purpose in the tables: the direct one
 * stops reading a filter or a sequence once it has what it needs, the buffered one also refuses
 * what is left over, and they accept different spellings of an identifier. A change to either
 * decoder therefore has to be checked against both expected columns.
 */
#include "varuzova/api/condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varuzova/api/tests/bson_builders.h"

namespace varuzova::api {
namespace {

using namespace testing;
using namespace varuzova::filter;

// Both paths refuse, or both accept the same condition, or they differ as given.
struct Outcome {
  std::optional<SearchCondition> direct;
  std::optional<SearchCondition> buffered;
};
Outcome both(std::optional<SearchCondition> c) { return {c, c}; }
Outcome direct_only(SearchCondition c) { return {c, std::nullopt}; }
Outcome buffered_only(SearchCondition c) { return {std::nullopt, c}; }
// Two empty optionals: search_json also returns nullopt for a refusal, so comparing with this
// checks that both paths refused.
const Outcome REFUSED{std::nullopt, std::nullopt};

// The defaults for rev, from and limit are the values that with_filter writes, so a filter test
// needs to name only the filter. Changing one side without the other breaks the filter table.
SearchCondition condition(SearchFilter f, bool rev = false, std::uint64_t from = 0,
                          std::uint64_t limit = 1) {
  return SearchCondition{std::move(f), rev, from, limit};
}

void expect_outcome(const std::string& params, const Outcome& expected) {
  // The two comparisons are independent and not fatal, so one run shows the result on both paths.
  // An expected refusal cannot be met by mistyped JSON, because from_json records its own failure
  // in that case.
  EXPECT_EQ(search_json(params, Path::Direct), expected.direct) << "direct: " << params;
  EXPECT_EQ(search_json(params, Path::Buffered), expected.buffered) << "buffered: " << params;
}

std::string with_filter(const std::string& filter) {
  return R"({"filter": )" + filter + R"(, "rev": false, "from": 0, "limit": 1})";
}

// Extended JSON for a binary value. The subtype is given as hexadecimal text, and the default "00"
// is the generic one, the only subtype that the tables expect to be accepted.
std::string binary(std::string_view base64, std::string_view subtype = "00") {
  return R"({"$binary": {"base64": ")" + std::string(base64) + R"(", "subType": ")" +
         std::string(subtype) + R"("}})";
}
// Forces a 64-bit integer element even for a small number, where a bare 0 in the JSON would become
// a 32-bit one. The digits travel as text, so the extremes of the range arrive exactly.
std::string int64(std::string_view digits) {
  return R"({"$numberLong": ")" + std::string(digits) + R"("})";
}

TEST(ConditionDecoding, Table) {
  const SearchCondition all10 = condition(All{}, false, 0, 10);
  struct Case {
    std::string params;
    Outcome outcome;
  };
  // The object form is matched by key, so order is free and unknown keys are ignored, but a
  // repeated or missing known key refuses. The array form is matched by position: filter, rev,
  // from, limit. A fifth element is left unread on the direct path and refuses on the buffered
  // one. Numbers may be 32-bit or 64-bit integers and must not be negative; doubles refuse even
  // when whole, as 0.0 does, and neither numbers nor strings stand in for booleans.
  const std::vector<Case> cases = {
      {R"({"filter": {"All": []}, "rev": false, "from": 0, "limit": 10})", both(all10)},
      {R"({"limit": 10, "rev": false, "filter": {"All": []}, "from": 0})", both(all10)},
      {R"([{"All": []}, true, 0, 10])", both(condition(All{}, true, 0, 10))},
      {R"([{"All": []}, true, 0])", REFUSED},
      {R"([{"All": []}, true, 0, 10, null])", direct_only(condition(All{}, true, 0, 10))},
      {R"([{"All": []}, true, 0, 10, {"Bogus": "x"}])", direct_only(condition(All{}, true, 0, 10))},
      {R"([])", REFUSED},
      {R"([true, {"All": []}, 0, 10])", REFUSED},
      {R"({"filter": {"All": []}, "from": 0, "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "rev": false, "limit": 10})", REFUSED},
      {R"({"rev": false, "from": 0, "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "rev": false, "from": 0})", REFUSED},
      {R"({"filter": {"All": []}, "rev": 1, "from": 0, "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "rev": null, "from": 0, "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "rev": "true", "from": 0, "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "rev": false, "from": -1, "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "rev": false, "from": )" + int64("-1") + R"(, "limit": 10})",
       REFUSED},
      {R"({"filter": {"All": []}, "rev": false, "from": )" + int64("0") + R"(, "limit": 10})",
       both(all10)},
      {R"({"filter": {"All": []}, "rev": false, "from": 0.0, "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "rev": false, "from": "0", "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "rev": false, "from": false, "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "rev": false, "from": 7, "limit": )" +
           int64("9223372036854775807") + "}",
       both(condition(All{}, false, 7, 9223372036854775807ull))},
      {R"({"filter": {"All": []}, "rev": false, "from": 0, "limit": 10, "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "rev": false, "rev": false, "from": 0, "limit": 10})", REFUSED},
      {R"({"filter": {"All": []}, "filter": {"All": []}, "rev": false, "from": 0, "limit": 10})",
       REFUSED},
      {R"({"x": {"deep": [null]}, "filter": {"All": []}, "n": null, "rev": false, "from": 0,
          "limit": 10, "Limit": "ignored"})",
       both(all10)},
      {R"({"filter": {"All": []}, "rev": false, "from": 0, "Limit": 10})", REFUSED},
      {"1.5", REFUSED},
      {R"("filter")", REFUSED},
      {"null", REFUSED},
      {"7", REFUSED},
  };
  for (const auto& c : cases) {
    expect_outcome(c.params, c.outcome);
  }
}

TEST(FilterDecoding, Table) {
  const auto uuid = *runtime::Uuid::parse("0189f7a2-3b4c-7d5e-8f60-0123456789ab");
  // The same 16 bytes as uuid, here in base64 and below as a list of decimal numbers: 01 89 f7
  // becomes "AYn3" and 1, 137, 247.
  const std::string uuid_base64 = "AYn3ojtMfV6PYAEjRWeJqw==";
  const std::string uuid_array =
      "[1, 137, 247, 162, 59, 76, 125, 94, 143, 96, 1, 35, 69, 103, 137, 171]";
  struct Case {
    std::string filter;
    Outcome outcome;
  };
  // These three wrap a filter in the default condition and say where it must be accepted: f on
  // both paths, direct and buffered on just the one they name.
  const auto f = [](SearchFilter filter) { return both(condition(std::move(filter))); };
  const auto direct = [](SearchFilter filter) { return direct_only(condition(std::move(filter))); };
  const auto buffered = [](SearchFilter filter) {
    return buffered_only(condition(std::move(filter)));
  };
  // Bounds are taken as written, so [10, 5] decodes without being reordered. Level bounds must fit
  // 32 bits: 2147483647 is accepted and 2147483648 refuses, on either side. An identifier is
  // accepted on both paths only as generic binary of exactly 16 bytes; the two other binary
  // lengths tried are 15 and 17. As text it is accepted on the buffered path alone, and as a list
  // of numbers on the direct path alone, where 256 is too large for a byte and 15 entries are too
  // few.
  const std::vector<Case> cases = {
      {R"({"All": []})", f(All{})},
      {R"({"Any": []})", f(Any{})},
      {R"({"Any": [{"HasTag": "a"}, {"LevelBetween": [1, 2]}]})",
       f(Any{{HasTag{"a"}, LevelBetween{1, 2}}})},
      {R"({"Not": {"Not": {"HasTag": "x"}}})",
       f(Not{SearchFilter{Not{SearchFilter{HasTag{"x"}}}}})},
      {R"({"Not": {"Any": []}})", f(Not{SearchFilter{Any{}}})},
      {R"({"All": [{"All": []}, {"Any": [{"SourceContains": "%_"}]}]})",
       f(All{{All{}, Any{{SourceContains{"%_"}}}}})},
      // the first key decides on the direct path; the buffered path wants exactly one
      {R"({"HasTag": "x", "other": 1})", direct(HasTag{"x"})},
      {R"({"HasTag": "x", "HasTag": "y"})", direct(HasTag{"x"})},
      {R"({"HasTag": "x", "Bogus": {"nothing": "here"}})", direct(HasTag{"x"})},
      {R"({})", REFUSED},
      {R"("All")", REFUSED},
      {R"(["All", []])", REFUSED},
      {"null", REFUSED},
      {R"({"all": []})", REFUSED},
      {R"({"HASTAG": "x"})", REFUSED},
      {R"({"0": []})", REFUSED},
      {R"({"Bogus": "x", "HasTag": "y"})", REFUSED},
      {R"({"All": {}})", REFUSED},
      {R"({"All": null})", REFUSED},
      {R"({"All": ["x"]})", REFUSED},
      {R"({"All": [{"HasTag": "a"}, {}]})", REFUSED},
      {R"({"Not": []})", REFUSED},
      {R"({"Not": "HasTag"})", REFUSED},
      // bounds
      {R"({"TimestampBetween": [10, 5]})", f(TimestampBetween{10, 5})},
      {R"({"TimestampBetween": [1, )" + int64("2") + "]}", f(TimestampBetween{1, 2})},
      {R"({"TimestampBetween": [)" + int64("-9223372036854775808") + R"(, 3000000000]})",
       f(TimestampBetween{INT64_MIN, 3000000000})},
      {R"({"TimestampBetween": [1]})", REFUSED},
      {R"({"TimestampBetween": []})", REFUSED},
      {R"({"TimestampBetween": [1, 2, 3]})", direct(TimestampBetween{1, 2})},
      {R"({"TimestampBetween": [1, 2, "three"]})", direct(TimestampBetween{1, 2})},
      {R"({"TimestampBetween": [1.0, 2]})", REFUSED},
      {R"({"TimestampBetween": [1, 2.0]})", REFUSED},
      {R"({"TimestampBetween": {"0": 1, "1": 2}})", REFUSED},
      {R"({"TimestampBetween": 1})", REFUSED},
      {R"({"LevelBetween": [)" + int64("-2147483648") + ", " + int64("2147483647") + "]}",
       f(LevelBetween{INT32_MIN, INT32_MAX})},
      {R"({"LevelBetween": [0, )" + int64("2147483648") + "]}", REFUSED},
      {R"({"LevelBetween": [)" + int64("2147483648") + ", 0]}", REFUSED},
      {R"({"LevelBetween": [)" + int64("-2147483649") + ", 0]}", REFUSED},
      {R"({"LevelBetween": [1, 2, 3]})", direct(LevelBetween{1, 2})},
      {R"({"LevelBetween": [true, 2]})", REFUSED},
      // identifiers
      {R"({"HasUuid": )" + binary(uuid_base64) + "}", f(HasUuid{uuid})},
      {R"({"HasUuid": )" + binary("AYn3ojtMfV6PYAEjRWeJ") + "}", REFUSED},
      {R"({"HasUuid": )" + binary("AYn3ojtMfV6PYAEjRWeJq6s=") + "}", REFUSED},
      {R"({"HasUuid": )" + binary(uuid_base64, "04") + "}", REFUSED},
      {R"({"HasUuid": "0189f7a2-3b4c-7d5e-8f60-0123456789ab"})", buffered(HasUuid{uuid})},
      {R"({"HasUuid": "0189f7a23b4c7d5e8f600123456789ab"})", buffered(HasUuid{uuid})},
      {R"({"HasUuid": "{0189F7A2-3B4C-7D5E-8F60-0123456789AB}"})", buffered(HasUuid{uuid})},
      {R"({"HasUuid": "URN:UUID:0189f7a2-3b4c-7d5e-8f60-0123456789ab"})", buffered(HasUuid{uuid})},
      {R"({"HasUuid": "0189f7a2-3b4c-7d5e-8f60"})", REFUSED},
      {R"({"HasUuid": )" + uuid_array + "}", direct(HasUuid{uuid})},
      {R"({"HasUuid": [1, 137, 247, 162, 59, 76, 125, 94, 143, 96, 1, 35, 69, 103, 137, 256]})",
       REFUSED},
      {R"({"HasUuid": [1, 137, 247, 162, 59, 76, 125, 94, 143, 96, 1, 35, 69, 103, 137]})",
       REFUSED},
      {R"({"HasUuid": {"$oid": "0123456789abcdef01234567"}})", REFUSED},
      // texts
      {R"({"SourceContains": ")" + std::string("h\xc3\xa9llo") + R"("})",
       f(SourceContains{"h\xc3\xa9llo"})},
      {R"({"SourceContains": )" + binary("aMOpbGxv") + "}", f(SourceContains{"h\xc3\xa9llo"})},
      {R"({"SourceContains": )" + binary("//4=") + "}", REFUSED},
      {R"({"SourceContains": )" + binary("wIA=") + "}", REFUSED},  // C0 80, an overlong zero
      {R"({"SourceContains": )" + binary("aMOpbGxv", "04") + "}", REFUSED},
      {R"({"SourceContains": )" + binary("") + "}", f(SourceContains{""})},
      {R"({"SourceContains": ""})", f(SourceContains{""})},
      {R"({"SourceContains": 5})", REFUSED},
      {R"({"HasTag": )" + binary("aMOpbGxv") + "}", f(HasTag{"h\xc3\xa9llo"})},
      {R"({"HasTag": ["x"]})", REFUSED},
  };
  for (const auto& c : cases) {
    expect_outcome(with_filter(c.filter), c.outcome);
  }
}

// ---- what JSON cannot say ----

struct RawCase {
  // The name appears only in failure messages. The two flags say whether decoding must succeed on
  // each path; the decoded value itself is not compared.
  std::string name;
  std::string params;  // a document
  bool direct;
  bool buffered;
};

void expect_raw(const RawCase& c) {
  for (const Path path : {Path::Direct, Path::Buffered}) {
    // The type byte is fixed to DOCUMENT, so params must be the object form of a condition. The
    // array form is sent through raw_request directly.
    const auto request = decode_raw(raw_request(SEARCH_ENTRIES_METHOD, DOCUMENT, c.params, path));
    EXPECT_EQ(request.has_value(), path == Path::Direct ? c.direct : c.buffered)
        << c.name << " on the " << path_name(path) << " path";
  }
}

TEST(RawDecoding, TextsAndPartsSkippedUnread) {
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids, so the string has a correct
  // length and closing zero but invalid text.
  const std::string invalid = string_value("ab\xed\xa0\x80");
  // The length is right: four bytes for itself, then type, key "a", the key's zero and the closing
  // zero make 8. Only the element type is wrong. The literal is split because "\x20a" would be
  // read as one longer hexadecimal escape.
  const std::string bad_inner = le32(8) +
                                "\x20"
                                "a" +
                                '\0' + '\0';  // unknown element type
  const std::string tag = element(STRING, "HasTag", string_value("x"));
  // The same damage counts differently by position. After the first filter key the direct path
  // does not look at it and accepts, while the buffered path refuses. Beside the known keys of the
  // condition it refuses on both paths, even under a key that is otherwise ignored.
  const std::vector<RawCase> cases = {
      {"invalid text in a payload",
       condition_with_filter(document({element(STRING, "SourceContains", invalid)})), false, false},
      {"invalid variant key",
       condition_with_filter(document({element(STRING, "HasTag\xff", string_value("x"))})), false,
       false},
      {"invalid text after the first filter key",
       condition_with_filter(document({tag, element(STRING, "later", invalid)})), true, false},
      {"malformed document after the first filter key",
       condition_with_filter(document({tag, element(DOCUMENT, "later", bad_inner)})), true, false},
      {"invalid text in an unknown condition key",
       document({element(STRING, "note", invalid), element(DOCUMENT, "filter", document({tag})),
                 element(BOOLEAN, "rev", std::string(1, '\1')),
                 element(INT32, "from", int32_value(0)), element(INT32, "limit", int32_value(1))}),
       false, false},
      {"invalid key of the condition",
       document({element(INT32, "\xc0", int32_value(0)),
                 element(DOCUMENT, "filter", document({tag})),
                 element(BOOLEAN, "rev", std::string(1, '\1')),
                 element(INT32, "from", int32_value(0)), element(INT32, "limit", int32_value(1))}),
       false, false},
  };
  for (const auto& c : cases) {
    expect_raw(c);
  }
}

// A document or array is only as sound as its own frame: at least 5 bytes, ended by a zero byte.
// libbson takes the frame of a nested one on trust, so the decoders check it when they step in.
TEST(RawDecoding, OverlongZeroAndBrokenFramesRefuse) {
  const std::string tag = element(STRING, "HasTag", string_value("x"));
  std::string sixteen;
  // Sixteen integers from 0 to 15 under the keys "0" to "15", which makes a valid identifier in
  // list form once it is framed.
  for (int i = 0; i < 16; ++i) sixteen += element(INT32, std::to_string(i), int32_value(i));
  // Gives a frame whose length is correct and whose last byte is 07 instead of zero, so the
  // terminator is the only thing wrong with it.
  const auto unterminated = [](const std::string& elements) {
    return le32(static_cast<std::uint32_t>(elements.size() + 5)) + elements + '\x07';
  };
  // A list of four bytes has room for its own length and nothing else, one byte short of an empty
  // list. The last case frames the same sixteen elements properly; without it, the refusal of the
  // unterminated array could come from the elements and not from the frame. It is accepted on the
  // direct path alone, as number lists are.
  const std::vector<RawCase> cases = {
      {"overlong zero in a payload",
       condition_with_filter(
           document({element(STRING, "SourceContains", string_value("\xc0\x80"))})),
       false, false},
      {"overlong zero in an unknown condition key",
       document({element(INT32, "n\xc0\x80", int32_value(0)),
                 element(DOCUMENT, "filter", document({tag})),
                 element(BOOLEAN, "rev", std::string(1, '\1')),
                 element(INT32, "from", int32_value(0)), element(INT32, "limit", int32_value(1))}),
       false, false},
      {"filter document not ended by a zero byte", condition_with_filter(unterminated(tag)), false,
       false},
      {"filter list of four bytes",
       condition_with_filter(document({element(ARRAY, "All", le32(4))})), false, false},
      {"filter list not ended by a zero byte",
       condition_with_filter(document({element(ARRAY, "All", unterminated(""))})), false, false},
      {"identifier array not ended by a zero byte",
       condition_with_filter(document({element(ARRAY, "HasUuid", unterminated(sixteen))})), false,
       false},
      {"the sound identifier array",
       condition_with_filter(document({element(ARRAY, "HasUuid", document({sixteen}))})), true,
       false},
  };
  for (const auto& c : cases) {
    expect_raw(c);
  }
}

TEST(RawDecoding, ElementsAfterTheFourthOrSecondAreSkippedUnread) {
  // The byte FF cannot occur in UTF-8, so a decoder that reads this string as text has to refuse
  // it.
  const std::string invalid = string_value("\xff");
  const std::string filter = document({element(STRING, "HasTag", string_value("x"))});
  // A BSON array is laid out like a document whose keys are "0", "1" and so on, so document()
  // builds it and the type byte given to raw_request makes it an array. The first four elements
  // form a complete condition; the fifth carries the invalid text.
  const std::string array_condition =
      document({element(DOCUMENT, "0", filter), element(BOOLEAN, "1", std::string(1, '\0')),
                element(INT32, "2", int32_value(0)), element(INT32, "3", int32_value(1)),
                element(STRING, "4", invalid)});
  const std::string bounds =
      document({element(INT32, "0", int32_value(1)), element(INT32, "1", int32_value(2)),
                element(STRING, "2", invalid)});
  for (const Path path : {Path::Direct, Path::Buffered}) {
    // Both checks expect the same split: the direct path finishes before it reaches the invalid
    // element, and the buffered path refuses the body.
    const bool direct = path == Path::Direct;
    EXPECT_EQ(
        decode_raw(raw_request(SEARCH_ENTRIES_METHOD, ARRAY, array_condition, path)).has_value(),
        direct)
        << path_name(path);
    // Here the surplus element sits one step further in, as a third entry after the two timestamp
    // bounds.
    const std::string params =
        condition_with_filter(document({element(ARRAY, "TimestampBetween", bounds)}));
    EXPECT_EQ(decode_raw(raw_request(SEARCH_ENTRIES_METHOD, DOCUMENT, params, path)).has_value(),
              direct)
        << path_name(path);
  }
}

// ---- the depth bound ----

// `nots` levels of Not around a HasTag: the HasTag document lies at level nots + 2 (the
// condition document is level 1, its filter level 2).
std::string not_chain(int nots) {
  std::string filter = document({element(STRING, "HasTag", string_value("x"))});
  // Built from the inside out: each turn wraps the filter so far and adds 10 bytes, so 5000 levels
  // stay near 50,000 bytes.
  for (int i = 0; i < nots; ++i) {
    filter = document({element(DOCUMENT, "Not", filter)});
  }
  return condition_with_filter(filter);
}

SearchFilter expected_not_chain(int nots) {
  // Mirrors not_chain: the same number of Not wrappers around the same HasTag, so the two can be
  // compared for equal nots.
  SearchFilter filter = HasTag{"x"};
  for (int i = 0; i < nots; ++i) {
    filter = Not{std::move(filter)};
  }
  return filter;
}

// `alls` levels of All, each holding the next: level k is a document at 2k and its array at
// 2k + 1.
std::string all_chain(int alls) {
  // The innermost All, with an empty list, is already one level, so the loop starts at 1. With 11
  // levels the last document is at 22 and its array at 23; a twelfth puts them at 24 and 25. An
  // All chain therefore steps over the bound by its array, not by its document.
  std::string filter = document({element(ARRAY, "All", document({}))});
  for (int i = 1; i < alls; ++i) {
    filter = document({element(ARRAY, "All", document({element(DOCUMENT, "0", filter)}))});
  }
  return condition_with_filter(filter);
}

TEST(DepthBound, SameOnBothPaths) {
  // The chain lengths below are worked out for a bound of 24, so a changed bound stops the build
  // here until they are worked out again.
  static_assert(MAX_PARAMS_DEPTH == 24);
  const std::vector<RawCase> cases = {
      {"Not chain with its last document at level 24", not_chain(22), true, true},
      {"Not chain one level deeper", not_chain(23), false, false},
      {"Not bomb", not_chain(5000), false, false},
      {"All chain with its last array at level 23", all_chain(11), true, true},
      {"All chain with its last array at level 25", all_chain(12), false, false},
      {"All bomb", all_chain(3000), false, false},
  };
  for (const auto& c : cases) {
    // Keeps size from being the reason for a refusal. Around the params and the method name,
    // raw_request adds 26 bytes: 5 for the outer document, 13 for the "method" element and 8 for
    // the type and key of "params". The 40 covers that with room to spare.
    ASSERT_LE(c.params.size() + 40 + SEARCH_ENTRIES_METHOD.size(), MAX_BODY_SIZE) << c.name;
    expect_raw(c);
  }
  // expect_raw shows only that the deepest allowed chain is accepted. This also checks that the
  // buffered path keeps every level of it.
  const auto decoded =
      decode_raw(raw_request(SEARCH_ENTRIES_METHOD, DOCUMENT, not_chain(22), Path::Buffered));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<SearchEntries>(*decoded).condition.filter, expected_not_chain(22));
}

TEST(DepthBound, CountsUnknownConditionKeys) {
  // levels counts the documents nested under "note", the innermost one being empty. The filter
  // beside them reaches only level 3, so the unknown key alone decides whether the bound is
  // passed.
  const auto condition_beside = [](int levels) {
    std::string value = document({});
    for (int i = 1; i < levels; ++i) value = document({element(DOCUMENT, "a", value)});
    return document({element(DOCUMENT, "note", value),
                     element(DOCUMENT, "filter", document({element(ARRAY, "All", document({}))})),
                     element(BOOLEAN, "rev", std::string(1, '\0')),
                     element(INT32, "from", int32_value(0)),
                     element(INT32, "limit", int32_value(1))});
  };
  // The unknown key's value is level 2, so 23 nested documents reach level 24.
  expect_raw({"unknown key reaching level 24", condition_beside(23), true, true});
  expect_raw({"unknown key reaching level 25", condition_beside(24), false, false});
  expect_raw({"unknown key bomb", condition_beside(6000), false, false});
}

}  // namespace
}  // namespace varuzova::api
