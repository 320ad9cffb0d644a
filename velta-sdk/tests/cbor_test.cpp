#include "velta-sdk/cbor.h"

#include <gtest/gtest.h>

#include <optional>

#include "velta-sdk/tests/hex.h"

namespace velta::cbor {
namespace {

using velta::testing::hex;
using velta::testing::nested_arrays;
using velta::testing::nested_value;

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::optional<Value> expected;  // nothing: refused
};

TEST(CborDecode, AcceptsAndRefuses) {
  const DecodeCase cases[] = {
      {"negative integer keeps its raw argument", hex("3B FFFFFFFFFFFFFFFF"),
       Value(Integer{true, ~0ULL})},
      {"non-shortest head", hex("18 05"), Value::integer(5)},
      {"half float", hex("F9 3C00"), Value(1.0)},
      {"single float", hex("FA 3FC00000"), Value(1.5)},
      {"tags kept", hex("C1 C2 01"), Value::tagged(1, Value::tagged(2, Value::integer(1)))},
      {"tags 6 to 20 in the initial byte", hex("C6 D4 00"),
       Value::tagged(6, Value::tagged(20, Value::integer(0)))},
      {"indefinite text joined", hex("7F 61 61 62 62 63 FF"), Value("abc")},
      {"indefinite bytes joined", hex("5F 41 FF 40 FF"), Value(Bytes{"\xFF"})},
      {"indefinite map", hex("BF 61 61 F7 FF"), Value(Map{{Value("a"), Value(Undefined{})}})},
      {"bytes need not be UTF-8", hex("41 FF"), Value(Bytes{"\xFF"})},
      {"what follows the item is not read", hex("F5 FF FF"), Value(true)},
      {"text chunk of bytes", hex("7F 41 61 FF"), std::nullopt},
      {"indefinite chunk inside indefinite text", hex("7F 7F FF FF"), std::nullopt},
      {"text chunk splitting a character", hex("7F 61 C3 61 A9 FF"), std::nullopt},
      {"invalid UTF-8 text", hex("62 C3 28"), std::nullopt},
      {"simple value 16", hex("F0"), std::nullopt},
      {"one-byte simple value", hex("F8 20"), std::nullopt},
      {"break out of place", hex("FF"), std::nullopt},
      {"break as a map value", hex("BF 01 FF"), std::nullopt},
      {"truncated string", hex("63 61 62"), std::nullopt},
      {"truncated definite array", hex("9B FFFFFFFFFFFFFFFF 01"), std::nullopt},
      {"reserved additional information", hex("1C"), std::nullopt},
      {"empty input", "", std::nullopt},
      {"256 levels", nested_arrays(255, hex("01")), nested_value(255, Value::integer(1))},
      {"257 levels", nested_arrays(256, hex("01")), std::nullopt},
      {"257 levels of tags", std::string(256, '\xC1') + hex("01"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.bytes);
    if (!c.expected) {
      EXPECT_FALSE(decoded) << c.name;
    } else {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.expected) << c.name;
    }
  }
}

TEST(CborEncode, ShortestHeadsAndDefiniteLengths) {
  const std::pair<Value, std::string> cases[] = {
      {Value::integer(23), hex("17")},
      {Value::integer(24), hex("18 18")},
      {Value::integer(256), hex("19 0100")},
      {Value::integer(65536), hex("1A 00010000")},
      {Value::integer(1LL << 32), hex("1B 0000000100000000")},
      {Value::integer(-1), hex("20")},
      {Value::integer(-25), hex("38 18")},
      {Value(Integer{true, ~0ULL}), hex("3B FFFFFFFFFFFFFFFF")},
      {Value(1.5), hex("FB 3FF8000000000000")},
      {Value(Bytes{"\x01"}), hex("41 01")},
      {Value(std::string(24, 'a')), hex("78 18") + std::string(24, 'a')},
      {Value(Array{Value(), Value(Undefined{}), Value(false)}), hex("83 F6 F7 F4")},
      {Value(Map{{Value("a"), Value(true)}}), hex("A1 61 61 F5")},
      {Value::tagged(32, Value("")), hex("D8 20 60")},
  };
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(encode(value), bytes);
    const auto back = decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
  }
}

TEST(CborValue, UntaggedLooksThroughEveryTag) {
  const Value value = Value::tagged(1, Value::tagged(2, Value("x")));
  EXPECT_EQ(value.untagged(), Value("x"));
  EXPECT_EQ(Value("x").untagged(), Value("x"));
}

}  // namespace
}  // namespace velta::cbor
