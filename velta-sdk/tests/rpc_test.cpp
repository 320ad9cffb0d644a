#include "velta-sdk/rpc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velta-sdk/tests/hex.h"

namespace velta {
namespace {

using cbor::Value;
using testing::bytes_item;
using testing::hex;
using testing::nested_arrays;
using testing::text_item;

TEST(RpcEncode, ExactBodies) {
  const std::string request = encode_request({"info.build_manifest", std::nullopt});
  EXPECT_EQ(request, hex("A2 66 6D 65 74 68 6F 64 73 69 6E 66 6F 2E 62 75 69 6C 64 5F 6D 61 6E 69"
                         "66 65 73 74 66 70 61 72 61 6D 73 F6"));
  EXPECT_EQ(encode_request(optional_text_request("m", std::nullopt)),
            encode_request({"m", std::nullopt}));
  EXPECT_EQ(encode_request(text_request("m", "x")), encode_request({"m", cbor::Encoded{hex("61 78")}}));

  const std::string ok_null = encode_response(RpcResponse::ok(Value()));
  EXPECT_EQ(ok_null, hex("A2 66 73 74 61 74 75 73 62 6F 6B 67 70 61 79 6C 6F 61 64 F6"));
  EXPECT_EQ(decode_response(ok_null), RpcResponse::ok(Value()));
}

TEST(IpcErrorText, EachVariant) {
  EXPECT_EQ(IpcError::message_too_long(6291457).text(), "message too long: 6291457 bytes");
  EXPECT_EQ(IpcError::cbor_de("bad map").text(), "bad map");
  EXPECT_EQ(IpcError::from_io(runtime::IoError::other(runtime::ErrorKind::Other, "early eof")).text(),
            "early eof");
}

TEST(RpcResponseDecode, AcceptsAndRefuses) {
  const auto t = text_item;
  const std::string status_ok = t("status") + t("ok");
  const std::string nested = hex("82 01 A1 61 61 41 01");  // [1, {"a": h'01'}]
  const Value nested_value(cbor::Array{Value::integer(1),
                                       Value(cbor::Map{{Value("a"), Value(cbor::Bytes{"\x01"})}})});
  const Value tagged = Value::tagged(1, Value::integer(2));
  struct Case {
    const char* name;
    std::string body;
    std::optional<RpcResponse> expected;  // nothing: refused
  };
  const Case cases[] = {
      {"status first", hex("A2") + status_ok + t("payload") + nested, RpcResponse::ok(nested_value)},
      {"payload first", hex("A2") + t("payload") + nested + status_ok, RpcResponse::ok(nested_value)},
      {"tagged item, status first", hex("A2") + status_ok + t("payload") + hex("C1 02"),
       RpcResponse::ok(tagged)},
      {"tagged item, payload first", hex("A2") + t("payload") + hex("81 C1 02") + status_ok,
       std::nullopt},
      {"err, payload first", hex("A2") + t("payload") + hex("81") + t("TIMED_OUT") + t("status") +
           t("err"), RpcResponse::err(ApiError::timed_out())},
      {"tags before map, keys and status",
       hex("C1 A2 C2") + t("status") + hex("C3") + t("ok") + hex("C4") + t("payload") + hex("F6"),
       RpcResponse::ok(Value())},
      {"indefinite map, byte-string keys and status",
       hex("BF") + bytes_item("payload") + hex("F6") + bytes_item("status") + bytes_item("ok") +
           hex("FF"),
       RpcResponse::ok(Value())},
      {"extra key with nested map",
       hex("A3") + t("x") + hex("A1 01 A1 02 C1 80") + status_ok + t("payload") + hex("F6"),
       RpcResponse::ok(Value())},
      {"extra key with a simple value", hex("A3") + t("x") + hex("F0") + status_ok + t("payload") +
           hex("F6"), std::nullopt},
      {"key of 4096 bytes", hex("A3") + t(std::string(4096, 'k')) + hex("01") + status_ok +
           t("payload") + hex("F6"), RpcResponse::ok(Value())},
      {"key of 4097 bytes", hex("A3") + t(std::string(4097, 'k')) + hex("01") + status_ok +
           t("payload") + hex("F6"), std::nullopt},
      {"chunked key", hex("A3 7F 61 78 FF 01") + status_ok + t("payload") + hex("F6"),
       std::nullopt},
      {"integer key", hex("A3 01 01") + status_ok + t("payload") + hex("F6"), std::nullopt},
      {"status OK", hex("A2") + t("status") + t("OK") + t("payload") + hex("F6"), std::nullopt},
      {"status as integer", hex("A2") + t("status") + hex("00") + t("payload") + hex("F6"),
       std::nullopt},
      {"missing payload", hex("A1") + status_ok, std::nullopt},
      {"missing status", hex("A1") + t("payload") + hex("F6"), std::nullopt},
      {"status twice", hex("A3") + status_ok + status_ok + t("payload") + hex("F6"), std::nullopt},
      {"payload twice", hex("A3") + t("payload") + hex("F6") + status_ok + t("payload") + hex("F6"),
       std::nullopt},
      {"payload nested 255 levels", hex("A2") + status_ok + t("payload") + nested_arrays(254, hex("01")),
       RpcResponse::ok(testing::nested_value(254, Value::integer(1)))},
      {"payload nested 256 levels", hex("A2") + status_ok + t("payload") +
           nested_arrays(255, hex("01")), std::nullopt},
      {"buffered payload nested 256 levels",
       hex("A2") + t("payload") + nested_arrays(255, hex("01")) + status_ok, std::nullopt},
      {"skipped value nested 256 levels",
       hex("A3") + t("x") + nested_arrays(255, hex("01")) + status_ok + t("payload") + hex("F6"),
       std::nullopt},
      {"err with an ignored value nested 256 levels",
       hex("A2") + t("status") + t("err") + t("payload") + hex("A2") + t("code") + t("NOT_FOUND") +
           t("x") + nested_arrays(254, hex("01")),
       std::nullopt},
      {"not a map", hex("82") + status_ok, std::nullopt},
      {"truncated", hex("A2") + status_ok, std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_response(c.body);
    if (!c.expected) {
      EXPECT_FALSE(decoded) << c.name;
      continue;
    }
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, *c.expected) << c.name;
  }
}

TEST(RpcRequestRead, AcceptsAndRefuses) {
  const auto map = [](cbor::Map entries) { return Value(std::move(entries)); };
  const RpcRequest with_params{"m", cbor::Encoded{hex("01")}};
  const RpcRequest without_params{"m", std::nullopt};
  const std::string bad_text = hex("62 C3 28");  // not valid UTF-8
  struct Case {
    const char* name;
    std::string item;
    std::optional<RpcRequest> expected;
  };
  const auto encoded = [](const Value& value) { return cbor::encode(value); };
  const auto t = text_item;
  const Case cases[] = {
      {"method and params", encoded(map({{"method", "m"}, {"params", Value::integer(1)}})), with_params},
      {"param alias, params first", encoded(map({{"param", Value::integer(1)}, {"method", "m"}})),
       with_params},
      {"null params absent", encoded(map({{"method", "m"}, {"params", Value()}})), without_params},
      {"no params", encoded(map({{"method", "m"}, {"other", Value(cbor::Array{})}})), without_params},
      {"tags ignored",
       encoded(Value::tagged(1, map({{Value::tagged(2, "method"), Value::tagged(3, "m")},
                                     {Value::tagged(4, "param"), Value::integer(1)}}))),
       with_params},
      {"param and params", encoded(map({{"method", "m"}, {"param", Value()}, {"params", Value()}})),
       std::nullopt},
      {"params twice", encoded(map({{"method", "m"}, {"params", Value()}, {"params", Value::integer(1)}})),
       std::nullopt},
      {"method twice", encoded(map({{"method", "m"}, {"method", "m"}})), std::nullopt},
      {"method not a text", encoded(map({{"method", Value(cbor::Bytes{"m"})}})), std::nullopt},
      {"missing method", encoded(map({{"params", Value::integer(1)}})), std::nullopt},
      {"byte-string key", encoded(map({{"method", "m"}, {Value(cbor::Bytes{"x"}), Value()}})),
       std::nullopt},
      {"integer key", encoded(map({{"method", "m"}, {Value::integer(0), Value()}})), std::nullopt},
      {"not a map", encoded(Value(cbor::Array{Value("method"), Value("m")})), std::nullopt},
      {"tagged null params absent", hex("A2") + t("method") + t("m") + t("params") + hex("C1 F6"),
       without_params},
      {"params kept as they came, tags and all",
       hex("A2") + t("method") + t("m") + t("params") + hex("C1 9F 01 7F 61 61 FF FF"),
       RpcRequest{"m", cbor::Encoded{hex("C1 9F 01 7F 61 61 FF FF")}}},
      {"bad text in the params is the handler's to judge",
       hex("A2") + t("method") + t("m") + t("params") + hex("81") + bad_text,
       RpcRequest{"m", cbor::Encoded{hex("81") + bad_text}}},
      {"bad text under another key", hex("A3") + t("x") + bad_text + t("method") + t("m") +
           t("params") + hex("01"), with_params},
      {"bad text as the method", hex("A1") + t("method") + bad_text, std::nullopt},
      {"bad text as a key", hex("A2") + t("method") + t("m") + bad_text + hex("01"), std::nullopt},
      {"params cut short", hex("A2") + t("method") + t("m") + t("params") + hex("82 01"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = read_request(c.item);
    if (!c.expected) {
      EXPECT_FALSE(read) << c.name;
    } else {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace velta
