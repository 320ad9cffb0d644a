#include "velta-sdk/api_error.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "velta-sdk/rpc.h"
#include "velta-sdk/tests/hex.h"

namespace velta {
namespace {

using testing::bytes_item;
using testing::hex;
using testing::text_item;

// An error payload as the second value of an "err" response, in either key order.
std::string status_first(const std::string& payload) {
  return hex("A2") + text_item("status") + text_item("err") + text_item("payload") + payload;
}
std::string payload_first(const std::string& payload) {
  return hex("A2") + text_item("payload") + payload + text_item("status") + text_item("err");
}

// What one reading gives: the error, or a failure whose text names `named`.
struct Outcome {
  std::optional<ApiError> error;
  std::string named;
};
Outcome gives(ApiError error) { return {std::move(error), {}}; }
Outcome fails(std::string named = {}) { return {std::nullopt, std::move(named)}; }

void expect_outcome(const std::string& body, const Outcome& outcome, const std::string& what) {
  const auto response = decode_response(body);
  if (!outcome.error) {
    ASSERT_FALSE(response) << what << ": decoded";
    EXPECT_NE(response.error().find(outcome.named), std::string::npos)
        << what << ": " << response.error();
    return;
  }
  ASSERT_TRUE(response) << what << ": " << response.error();
  ASSERT_FALSE(response->is_ok()) << what;
  EXPECT_EQ(response->error(), *outcome.error) << what << ": " << to_string(response->error());
}

TEST(ApiErrorEncode, ExactBytes) {
  EXPECT_EQ(cbor::encode(encode_api_error(ApiError::not_implemented())),
            hex("A1 64") + "code" + hex("6F") + "NOT_IMPLEMENTED");
  EXPECT_EQ(cbor::encode(encode_api_error(ApiError::exited(-1))),
            hex("A2 64") + "code" + hex("66") + "EXITED" + hex("69") + "exit_code" + hex("20"));
  EXPECT_EQ(cbor::encode(encode_api_error(
                ApiError::with_kind(ApiErrorKind::BadRequest, "k", "m"))),
            hex("A3") + text_item("code") + text_item("BAD_REQUEST") + text_item("kind") +
                text_item("k") + text_item("message") + text_item("m"));
}

TEST(ApiErrorDisplay, Texts) {
  const std::pair<ApiError, std::string> cases[] = {
      {ApiError::exited(-1), "process exited with code -1"},
      {ApiError::type_error("no runtime_dir"), "bad response (TypeError): no runtime_dir"},
      {ApiError::with_message(ApiErrorKind::Custom, ""), ""},
      {ApiError::with_name(ApiErrorKind::DepNotSatisfied, "db"),
       "dependency `db` cannot be satisfied"},
      {ApiError::signaled(9), "process terminated by signal 9"},
      {ApiError::timed_out(), "operation timed out"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(to_string(error), text);
  }
}

TEST(ApiErrorEquality, ComparesOnlyTheFieldsOfTheKind) {
  ApiError found = ApiError::of(ApiErrorKind::NotFound);
  ApiError stray = found;
  stray.message = "not carried";
  EXPECT_EQ(found, stray);
  EXPECT_NE(ApiError::invalid_params("a"), ApiError::invalid_params("b"));
  EXPECT_NE(ApiError::exited(1), ApiError::signaled(1));
}

TEST(ApiErrorDecode, EveryKindRoundTripsThroughBothReadings) {
  struct Sample {
    std::string text_a, text_b;
    std::int32_t number;
  };
  const Sample samples[] = {
      {"", "", INT32_MIN}, {"Grüße ✓", "𝄞 日本", -1}, {"a", "b", 0}, {"x", "", INT32_MAX}};
  for (std::size_t index = 0; index < API_ERROR_KIND_COUNT; ++index) {
    for (const Sample& s : samples) {
      ApiError error = ApiError::of(static_cast<ApiErrorKind>(index));
      error.kind = s.text_a;
      error.message = s.text_b;
      error.name = s.text_a;
      error.exit_code = s.number;
      error.signum = s.number;
      const std::string payload = cbor::encode(encode_api_error(error));
      const std::string what = std::string(error_code(error.type)) + " " + s.text_a;
      expect_outcome(status_first(payload), gives(error), "direct " + what);
      expect_outcome(payload_first(payload), gives(error), "buffered " + what);
    }
  }
}

TEST(ApiErrorDecode, AcceptsAndRefusesInBothReadings) {
  const std::string code = text_item("code");
  const auto t = text_item;
  struct Case {
    const char* name;
    std::string payload;
    Outcome direct;
    Outcome buffered;
  };
  const auto same = [](const char* name, std::string payload, Outcome outcome) {
    return Case{name, std::move(payload), outcome, outcome};
  };
  const ApiError not_found = ApiError::of(ApiErrorKind::NotFound);
  const Case cases[] = {
      same("message before code", hex("A2") + t("message") + t("hi") + code + t("INVALID_PARAMS"),
           gives(ApiError::invalid_params("hi"))),
      same("field-less kind ignores any entries",
           hex("A4") + code + t("NOT_FOUND") + hex("20 F5 F6 A1 01 02 80 F9 3C00"),
           gives(not_found)),
      same("indefinite map", hex("BF") + code + t("NOT_FOUND") + hex("FF"), gives(not_found)),
      same("array with the code alone", hex("81") + t("NOT_FOUND"), gives(not_found)),
      same("indefinite array", hex("9F") + t("NOT_FOUND") + hex("FF"), gives(not_found)),
      same("array with a field too many", hex("82") + t("NOT_FOUND") + hex("01"), fails()),
      same("array with exit code", hex("82") + t("EXITED") + hex("28"), gives(ApiError::exited(-9))),
      same("array without exit code", hex("81") + t("EXITED"), fails()),
      same("array with two exit codes", hex("83") + t("EXITED") + hex("01 02"), fails()),
      same("empty array", hex("80"), fails("code")),
      same("map without code", hex("A1") + t("message") + t("x"), fails("code")),
      same("positional field keys, 2 ignored",
           hex("A4") + code + t("BAD_REQUEST") + hex("00") + t("k") + hex("01") + t("m") +
               hex("02 F5"),
           gives(ApiError::with_kind(ApiErrorKind::BadRequest, "k", "m"))),
      same("missing kind", hex("A1") + code + t("BAD_REQUEST"), fails("`kind`")),
      same("kind but no message", hex("A2") + code + t("BAD_REQUEST") + t("kind") + t("k"),
           fails("`message`")),
      same("missing kind named before missing message",
           hex("A2") + code + t("BAD_REQUEST") + t("message") + t("m"), fails("`kind`")),
      same("other text key ignored",
           hex("A3") + code + t("INVALID_PARAMS") + t("message") + t("x") + t("Message") + hex("01"),
           gives(ApiError::invalid_params("x"))),
      same("negative key", hex("A3") + code + t("INVALID_PARAMS") + t("message") + t("x") + hex("20 01"),
           fails()),
      same("array key", hex("A3") + code + t("INVALID_PARAMS") + t("message") + t("x") + hex("80 01"),
           fails()),
      same("field by name and position",
           hex("A3") + code + t("INVALID_PARAMS") + t("message") + t("x") + hex("00") + t("y"),
           fails("twice")),
      same("lower-case code", hex("A1") + code + t("not_found"), fails("not_found")),
      same("unlisted code", hex("A1") + code + t("NOPE"), fails("NOPE")),
      {"unsigned code 5", hex("A1") + code + hex("05"), fails(), gives(not_found)},
      {"unsigned code 5 in an array", hex("81 05"), fails(), gives(not_found)},
      same("unsigned code 26", hex("A1") + code + hex("18 1A"), fails()),
      same("byte-string code", hex("A1") + code + bytes_item("NOT_FOUND"), gives(not_found)),
      same("byte-string code key", hex("A1") + bytes_item("code") + t("NOT_FOUND"),
           gives(not_found)),
      {"chunked code", hex("A1") + code + hex("7F 69") + "NOT_FOUND" + hex("FF"), fails(),
       gives(not_found)},
      same("exit code 2^31", hex("A2") + code + t("EXITED") + t("exit_code") + hex("1A 80000000"),
           fails("exit_code")),
      same("exit code -2^31", hex("A2") + code + t("EXITED") + t("exit_code") + hex("3A 7FFFFFFF"),
           gives(ApiError::exited(INT32_MIN))),
      same("exit code as float", hex("A2") + code + t("EXITED") + t("exit_code") + hex("F9 3C00"),
           fails("exit_code")),
      same("message as UTF-8 bytes",
           hex("A2") + code + t("INVALID_PARAMS") + t("message") + bytes_item("é"),
           gives(ApiError::invalid_params("é"))),
      same("message as invalid bytes",
           hex("A2") + code + t("INVALID_PARAMS") + t("message") + bytes_item("\xC3\x28"),
           fails("message")),
      same("two codes of one kind", hex("A2") + code + t("NOT_FOUND") + code + t("NOT_FOUND"),
           fails("twice")),
      {"tag before the code", hex("A1") + code + hex("C1 C2") + t("NOT_FOUND"), gives(not_found),
       fails("tag")},
      same("tag before the item", hex("C1 A1") + code + t("NOT_FOUND"), fails("tag")),
      same("tag before a key", hex("A1 C1") + code + t("NOT_FOUND"), fails("tag")),
      same("tag before a field value",
           hex("A2") + code + t("INVALID_PARAMS") + t("message") + hex("C1") + t("x"),
           fails("tag")),
      same("big-number exit code",
           hex("A2") + code + t("EXITED") + t("exit_code") + hex("C2 41 01"), fails("tag")),
      same("tag in an ignored value", hex("A2") + code + t("NOT_FOUND") + t("x") + hex("81 C1 00"),
           fails("tag")),
      same("simple value in an ignored value", hex("A2") + code + t("NOT_FOUND") + t("x") + hex("F0"),
           fails()),
      same("text in place of the error", t("NOT_FOUND"), fails()),
      same("null in place of the error", hex("F6"), fails()),
  };
  for (const Case& c : cases) {
    expect_outcome(status_first(c.payload), c.direct, std::string("direct: ") + c.name);
    expect_outcome(payload_first(c.payload), c.buffered, std::string("buffered: ") + c.name);
  }
}

TEST(ApiErrorDecode, BufferedReadingRefusesATreeWithTags) {
  using cbor::Value;
  const Value found(cbor::Map{{"code", "NOT_FOUND"}});
  ASSERT_TRUE(decode_buffered_api_error(found));
  EXPECT_FALSE(decode_buffered_api_error(Value::tagged(1, found)));
  EXPECT_FALSE(decode_buffered_api_error(
      Value(cbor::Map{{"code", "NOT_FOUND"}, {"x", Value::tagged(1, Value())}})));
}

}  // namespace
}  // namespace velta
