#include "varuzova/source/velta_methods.h"

#include <gtest/gtest.h>

namespace {

using namespace varuzova;
using velta::cbor::Array;
using velta::cbor::Bytes;
using velta::cbor::Value;

Value bytes_of(std::initializer_list<std::uint64_t> values) {
  Array out;
  for (auto v : values) out.push_back(Value::unsigned_integer(v));
  return Value(std::move(out));
}

// Raw items for what a Value cannot hold: texts that are not valid UTF-8, indefinite lengths.
const std::string BAD_TEXT = "\x62\xC3\x28";

TEST(VeltaMethods, AppendParametersAcceptOnlyTheirShape) {
  struct Case {
    std::string params;
    std::optional<AppendParams> expected;  // nullopt: refused
  };
  const auto e = [](const Value& value) { return velta::cbor::encode(value); };
  const std::vector<Case> cases = {
      {e(Value(Array{Value("web"), Value("main"), bytes_of({104, 105})})),
       AppendParams{"web", "main", "hi"}},
      {"\x9F\x7F\x61w\x62" "eb\xFF\x64main\x9F\x18\x68\x18\x69\xFF\xFF",
       AppendParams{"web", "main", "hi"}},
      {"\x84\x63web\x64main\x80" + BAD_TEXT, AppendParams{"web", "main", ""}},
      {"\x83" + BAD_TEXT + "\x64main\x80", std::nullopt},
      {"\x83\x63web" + BAD_TEXT + "\x80", std::nullopt},
      {"\x83\x63web\x7F\x62\xC3\x28\xFF\x80", std::nullopt},
      {"\xC1\x83\x63web\x64main\x80", std::nullopt},
      {"\x83\x63web\xC1\x64main\x80", std::nullopt},
      {"\x83\x63web\x64main\x81\xC1\x01", std::nullopt},
      {e(Value(Array{Value("web"), Value("main"), bytes_of({0, 255}), Value("extra")})),
       AppendParams{"web", "main", std::string("\0\xff", 2)}},
      {e(Value(Array{Value(""), Value(""), Value(Array{})})), AppendParams{"", "", ""}},
      {e(Value(Array{Value("web"), Value("main"), Value(Bytes{"hi"})})), std::nullopt},
      {e(Value(Array{Value("web"), Value("main")})), std::nullopt},
      {e(Value(Array{Value("web"), Value("main"), bytes_of({256})})), std::nullopt},
      {e(Value(Array{Value("web"), Value("main"), Value(Array{Value::integer(-1)})})), std::nullopt},
      {e(Value(Array{Value(Bytes{"web"}), Value("main"), bytes_of({})})), std::nullopt},
      {e(Value(Array{Value("web"), Value::integer(1), bytes_of({})})), std::nullopt},
      {e(Value()), std::nullopt},
      {e(Value("web")), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = decode_append_params(cases[i].params);
    ASSERT_EQ(got.has_value(), cases[i].expected.has_value()) << i;
    if (got) {
      EXPECT_EQ(got->service, cases[i].expected->service) << i;
      EXPECT_EQ(got->module, cases[i].expected->module) << i;
      EXPECT_EQ(got->message, cases[i].expected->message) << i;
    } else {
      EXPECT_FALSE(got.error().empty()) << i;
    }
  }
}

TEST(VeltaMethods, TailParametersAcceptOnlyTheirShape) {
  struct Case {
    std::string params;
    std::optional<std::uint64_t> count;
  };
  const auto e = [](const Value& value) { return velta::cbor::encode(value); };
  const std::vector<Case> cases = {
      {"\x83\x63web\x05" + BAD_TEXT, 5},
      {"\x82" + BAD_TEXT + "\x05", std::nullopt},
      {"\x9F\x63web\xFF", std::nullopt},
      {e(Value(Array{Value("web"), Value::unsigned_integer(0)})), 0},
      {e(Value(Array{Value("web"), Value::unsigned_integer(UINT64_MAX), Value()})), UINT64_MAX},
      {e(Value(Array{Value("web"), Value::integer(-1)})), std::nullopt},
      {e(Value(Array{Value("web"), Value(1.0)})), std::nullopt},
      {e(Value(Array{Value("web")})), std::nullopt},
      {e(Value(Array{Value(Bytes{"web"}), Value::unsigned_integer(1)})), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = decode_tail_params(cases[i].params);
    ASSERT_EQ(got.has_value(), cases[i].count.has_value()) << i;
    if (got) {
      EXPECT_EQ(got->service, "web");
      EXPECT_EQ(got->count, *cases[i].count);
    }
  }
}

TEST(VeltaMethods, AnAppendedLineIsOneEntryWithoutLineBreaks) {
  const LogEntry entry = appended_entry({"web", "main", "a\r\nb\nc\xff\xe2\x82"}, 1234);
  EXPECT_EQ(entry.source, "VeltaService/web/main");
  EXPECT_EQ(entry.message, "abc\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(entry.timestamp, 1234);
  EXPECT_EQ(entry.level, 0);
  EXPECT_TRUE(entry.tags.empty());
  EXPECT_TRUE(entry.uuid.is_nil());
}

TEST(VeltaMethods, TheModuleIsTheSourceWithoutTheServicePrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VeltaService/web/main", "main"},
      {"VeltaService/web/VeltaService/web/x", "x"},
      {"VeltaService/web/aVeltaService/web/b", "ab"},
      {"VeltaService/webVeltaService/web/", "VeltaService/web"},
      {"VeltaService/web/", ""},
      {"other", "other"},
  };
  const std::string prefix = service_prefix("web");
  EXPECT_EQ(prefix, "VeltaService/web/");
  for (const auto& [source, module] : cases) {
    LogEntry entry;
    entry.source = source;
    EXPECT_EQ(tail_entry(entry, prefix).module, module) << source;
  }
}

TEST(VeltaMethods, TailEntriesEncodeAsMapsInFieldOrder) {
  const auto value = encode_tail_entries({{-5, "m", "hi"}});
  EXPECT_EQ(velta::cbor::encode(value),
            std::string("\x81\xA3\x69timestamp\x24\x66module\x61m\x67message\x62hi"));
}

}  // namespace
