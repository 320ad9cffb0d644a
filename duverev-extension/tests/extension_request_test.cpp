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

TEST(ExtensionReplyEncode, ExactBytes) {
  EXPECT_EQ(encode_extension_reply(7, Value(velta::cbor::Map{})),
            hex("A2 62 69 64 07 64 64 61 74 61 A0"));
  EXPECT_EQ(encode_extension_reply(~0ULL, Value()),
            hex("A2 62 69 64 1B FFFFFFFFFFFFFFFF 64 64 61 74 61 F6"));
}

TEST(ExtensionRequestDecode, AcceptsAndRefuses) {
  const auto t = text_item;
  const std::string id_7 = t("id") + hex("07");
  const std::string class_2 = t("class") + hex("02");
  const std::string data_null = t("data") + hex("F6");
  struct Expected {
    std::uint64_t id;
    std::uint8_t request_class;
    Value data;
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<Expected> expected;
  };
  const Case cases[] = {
      {"definite map", hex("A3") + id_7 + class_2 + data_null, Expected{7, 2, Value()}},
      {"tags before map and keys, indefinite map, byte-string keys",
       hex("C1 BF C2") + bytes_item("data") + hex("C3 01") + bytes_item("class") + hex("18 FF") +
           id_7 + hex("FF"),
       Expected{7, 255, Value::tagged(3, Value::integer(1))}},
      {"largest id", hex("A3") + t("id") + hex("1B FFFFFFFFFFFFFFFF") + class_2 + data_null,
       Expected{~0ULL, 2, Value()}},
      {"unknown key with nested value",
       hex("A4") + t("x") + hex("A1 01 81 C1 80") + id_7 + class_2 + data_null,
       Expected{7, 2, Value()}},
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
      {"not a map", hex("83 07 02 F6"), std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_extension_request(c.body);
    if (!c.expected) {
      EXPECT_FALSE(decoded) << c.name;
      continue;
    }
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->id, c.expected->id) << c.name;
    EXPECT_EQ(decoded->request_class, c.expected->request_class) << c.name;
    EXPECT_EQ(decoded->data, c.expected->data) << c.name;
  }
}

TEST(ExtensionRequestDecode, MethodCallDataReadsAsRequest) {
  const std::string body = hex("A3") + text_item("id") + hex("01") + text_item("class") +
                           hex("01") + text_item("data") + hex("A2") + text_item("method") +
                           text_item("append") + text_item("param") + hex("C1 81 01");
  const auto decoded = decode_extension_request(body);
  ASSERT_TRUE(decoded) << decoded.error();
  const auto request = velta::read_request(decoded->data);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(*request, (velta::RpcRequest{"append", Value::tagged(1, Value(velta::cbor::Array{
                                                                     Value::integer(1)}))}));
}

}  // namespace
}  // namespace duverev
