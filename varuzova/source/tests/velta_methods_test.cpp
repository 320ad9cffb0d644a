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

TEST(VeltaMethods, AppendParametersAcceptOnlyTheirShape) {
  struct Case {
    Value params;
    std::optional<AppendParams> expected;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {Value(Array{Value("web"), Value("main"), bytes_of({104, 105})}),
       AppendParams{"web", "main", "hi"}},
      {Value(Array{Value("web"), Value("main"), bytes_of({0, 255}), Value("extra")}),
       AppendParams{"web", "main", std::string("\0\xff", 2)}},
      {Value(Array{Value(""), Value(""), Value(Array{})}), AppendParams{"", "", ""}},
      {Value(Array{Value("web"), Value("main"), Value(Bytes{"hi"})}), std::nullopt},
      {Value(Array{Value("web"), Value("main")}), std::nullopt},
      {Value(Array{Value("web"), Value("main"), bytes_of({256})}), std::nullopt},
      {Value(Array{Value("web"), Value("main"), Value(Array{Value::integer(-1)})}), std::nullopt},
      {Value(Array{Value(Bytes{"web"}), Value("main"), bytes_of({})}), std::nullopt},
      {Value(Array{Value("web"), Value::integer(1), bytes_of({})}), std::nullopt},
      {Value(), std::nullopt},
      {Value("web"), std::nullopt},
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
    Value params;
    std::optional<std::uint64_t> count;
  };
  const std::vector<Case> cases = {
      {Value(Array{Value("web"), Value::unsigned_integer(0)}), 0},
      {Value(Array{Value("web"), Value::unsigned_integer(UINT64_MAX), Value()}), UINT64_MAX},
      {Value(Array{Value("web"), Value::integer(-1)}), std::nullopt},
      {Value(Array{Value("web"), Value(1.0)}), std::nullopt},
      {Value(Array{Value("web")}), std::nullopt},
      {Value(Array{Value(Bytes{"web"}), Value::unsigned_integer(1)}), std::nullopt},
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
