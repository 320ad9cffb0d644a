/*
 * Checks the extension connection's encoding against bytes written out in hex, for replies and for
 * requests. Request bodies are put together from encoded key-value pairs, so a case can reorder,
 * repeat or drop a pair by changing the concatenation and the map head's count. The last test
 * passes the kept data on to velta::read_request, the same two steps a method call goes through
 * when it is served.
 */
#include "duverev-extension/extension_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velta-sdk/rpc.h"
#include "velta-sdk/tests/hex.h"

namespace duverev {
namespace {

using velta::cbor::Value;
using velta::testing::bytes_item;
using velta::testing::hex;
using velta::testing::nested_arrays;
using velta::testing::text_item;

// A2 opens a map of two pairs, 62 and 64 start the texts "id" and "data", and the reply data
// follows unchanged. Id 7 fits in its head byte, while the largest id needs 1B and eight more
// bytes, so both ends of the id's range are covered.
TEST(ExtensionReplyEncode, ExactBytes) {
  EXPECT_EQ(encode_extension_reply(7, EMPTY_REPLY_DATA), hex("A2 62 69 64 07 64 64 61 74 61 A0"));
  EXPECT_EQ(encode_extension_reply(~0ULL, hex("F6")),
            hex("A2 62 69 64 1B FFFFFFFFFFFFFFFF 64 64 61 74 61 F6"));
}

// Runs a table of bodies through the decoder. A refusal is checked only as a refusal, not by its
// error text, so each refused body should have a single defect; otherwise it could pass for the
// wrong reason.
TEST(ExtensionRequestDecode, AcceptsAndRefuses) {
  const auto t = text_item;
  const std::string id_7 = t("id") + hex("07");
  // Each of these strings is a whole pair, key and value. The head in front must match the number
  // of pairs: A2, A3 or A4 for two, three or four, or BF with a closing FF for an open map.
  const std::string class_2 = t("class") + hex("02");
  const std::string data_null = t("data") + hex("F6");
  // Texts that are not valid UTF-8 where nothing reads them: under an unknown key, in the data of
  // a class other than 1, and in a method call's data, which its handler reads later.
  const std::string bad_text = hex("62 C3 28");
  const std::string class_1 = t("class") + hex("01");
  // What an accepted body must decode to. For class 2 the data is empty even though the body
  // carried a null.
  struct Expected {
    std::uint64_t id;
    std::uint8_t request_class;
    std::string data;  // as encoded; kept only for class 1
  };
  struct Case {
    const char* name;
    std::string body;
    // Empty means that the body must be refused.
    std::optional<Expected> expected;
  };
  // Some values sit right at a limit: 18 FF is class 255 and accepted, 19 0100 is 256 and refused.
  // For nesting, the outer map counts as a level too, so data of 255 levels reaches the limit of
  // 256 and one more array exceeds it. In the "twice" cases the head already counts the extra
  // pair, so the repeated key is the only defect.
  const Case cases[] = {
      {"definite map", hex("A3") + id_7 + class_2 + data_null, Expected{7, 2, ""}},
      {"tags before map and keys, indefinite map, byte-string keys",
       hex("C1 BF C2") + bytes_item("data") + hex("C3 01") + bytes_item("class") + hex("18 FF") +
           id_7 + hex("FF"),
       Expected{7, 255, ""}},
      {"method call data kept as it came, tags and all",
       hex("BF") + t("data") + hex("C3 82 01 5F 41 61 FF") + class_1 + id_7 + hex("FF"),
       Expected{7, 1, hex("C3 82 01 5F 41 61 FF")}},
      {"largest id", hex("A3") + t("id") + hex("1B FFFFFFFFFFFFFFFF") + class_2 + data_null,
       Expected{~0ULL, 2, ""}},
      {"unknown key with nested value",
       hex("A4") + t("x") + hex("A1 01 81 C1 80") + id_7 + class_2 + data_null,
       Expected{7, 2, ""}},
      {"bad text under an unknown key", hex("A4") + t("x") + hex("81") + bad_text + id_7 +
           class_2 + data_null, Expected{7, 2, ""}},
      {"bad text in the data of class 2", hex("A3") + id_7 + class_2 + t("data") + hex("A1") +
           bad_text + bad_text, Expected{7, 2, ""}},
      {"bad text in a method call's data", hex("A3") + id_7 + class_1 + t("data") + bad_text,
       Expected{7, 1, bad_text}},
      {"bad text in an indefinite text under an unknown key",
       hex("A4") + t("x") + hex("7F 62 C3 28 FF") + id_7 + class_2 + data_null,
       Expected{7, 2, ""}},
      {"unread data cut short", hex("A3") + id_7 + class_2 + t("data") + hex("82 01"),
       std::nullopt},
      {"unread data with a byte chunk in a text", hex("A3") + id_7 + class_2 + t("data") +
           hex("7F 41 61 FF"), std::nullopt},
      {"unread data with a break out of place", hex("A3") + id_7 + class_2 + t("data") +
           hex("82 01 FF"), std::nullopt},
      {"unknown key's map cut between key and value",
       hex("A4") + t("x") + hex("BF 01 FF") + id_7 + class_2 + data_null, std::nullopt},
      {"bad text as a key", hex("A4") + bad_text + hex("01") + id_7 + class_2 + data_null,
       std::nullopt},
      {"negative id", hex("A3") + t("id") + hex("20") + class_2 + data_null, std::nullopt},
      {"class 256", hex("A3") + id_7 + t("class") + hex("19 0100") + data_null, std::nullopt},
      {"negative class", hex("A3") + id_7 + t("class") + hex("20") + data_null, std::nullopt},
      {"class as float", hex("A3") + id_7 + t("class") + hex("F9 3C00") + data_null, std::nullopt},
      {"id twice", hex("A4") + id_7 + id_7 + class_2 + data_null, std::nullopt},
      {"data twice", hex("A4") + id_7 + class_2 + data_null + data_null, std::nullopt},
      {"missing id", hex("A2") + class_2 + data_null, std::nullopt},
      {"missing class", hex("A2") + id_7 + data_null, std::nullopt},
      {"missing data", hex("A2") + id_7 + class_2, std::nullopt},
      {"key of 4097 bytes", hex("A4") + t(std::string(4097, 'k')) + hex("01") + id_7 + class_2 +
           data_null, std::nullopt},
      {"integer key", hex("A4 01 01") + id_7 + class_2 + data_null, std::nullopt},
      {"data nested 256 levels",
       hex("A3") + id_7 + class_2 + t("data") + nested_arrays(255, hex("01")), std::nullopt},
      {"data nested 255 levels",
       hex("A3") + id_7 + class_2 + t("data") + nested_arrays(254, hex("01")), Expected{7, 2, ""}},
      {"not a map", hex("83 07 02 F6"), std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_extension_request(c.body);
    if (!c.expected) {
      EXPECT_FALSE(decoded) << c.name;
      // A refused body has no request to compare.
      continue;
    }
    // ASSERT, because the lines below dereference the result; a failure here ends the test and
    // skips the remaining cases.
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->id, c.expected->id) << c.name;
    EXPECT_EQ(decoded->request_class, c.expected->request_class) << c.name;
    EXPECT_EQ(decoded->data, c.expected->data) << c.name;
  }
}

// The parameter is C1 81 01, a tagged array holding 1. It must come through both decoding steps
// with its tag, since each step passes the encoded bytes on instead of a decoded value.
TEST(ExtensionRequestDecode, MethodCallDataReadsAsRequest) {
  // The outer map has three pairs, and its "data" is itself a map of two, "method" and "param".
  // Class 1 is what makes the decoder keep that inner map.
  const std::string body = hex("A3") + text_item("id") + hex("01") + text_item("class") +
                           hex("01") + text_item("data") + hex("A2") + text_item("method") +
                           text_item("append") + text_item("param") + hex("C1 81 01");
  const auto decoded = decode_extension_request(body);
  ASSERT_TRUE(decoded) << decoded.error();
  const auto request = velta::read_request(decoded->data);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(*request, (velta::RpcRequest{"append", velta::cbor::Encoded{hex("C1 81 01")}}));
}

}  // namespace
}  // namespace duverev
