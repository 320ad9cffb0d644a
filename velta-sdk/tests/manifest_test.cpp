#include "velta-sdk/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "velta-sdk/tests/hex.h"

namespace velta {
namespace {

using cbor::Value;
using testing::hex;

cbor::Map directories() {
  return {{"config_dir", "/etc/velta"},
          {"service_dir", "/etc/velta/services"},
          {"milestone_dir", "/etc/velta/milestones"},
          {"runtime_dir", "/run/velta"}};
}

BuildManifest with_defaults() {
  BuildManifest manifest{DEFAULT_OS_NAME, "/etc/velta", "/etc/velta/services",
                         "/etc/velta/milestones", "/run/velta", {}, {}, std::nullopt};
  return manifest;
}

Value plus(cbor::Map entries, cbor::Map more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return Value(std::move(entries));
}

TEST(BuildManifestDecode, DefaultsAndRoundTrip) {
  const auto minimal = decode_build_manifest(Value(directories()));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, with_defaults());
  EXPECT_EQ(DEFAULT_OS_NAME.size(), 16u);

  BuildManifest full{"Velta", "/c", "/s", "/m", "/r", {{"A", "1"}, {"B", std::nullopt}},
                     {"mount -a", "ü"}, "velta-ipc"};
  const auto back = decode_build_manifest(cbor::decode(cbor::encode(to_cbor(full))).value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(BuildManifestDecode, AcceptsAndRefuses) {
  BuildManifest replaced = with_defaults();
  replaced.env_vars = {{"A", "2"}, {"B", std::nullopt}};
  replaced.early_cmds = {"x"};
  replaced.linux_ipc_name = "n";
  const Value tagged_env = Value::tagged(
      9, Value(cbor::Map{{"A", "1"}, {Value::tagged(1, "A"), Value::tagged(2, "2")}, {"B", Value()}}));
  struct Case {
    const char* name;
    Value value;
    std::optional<BuildManifest> expected;
    std::string named = {};  // on failure, what the text names
  };
  const Case cases[] = {
      {"tags anywhere, later env var replaces",
       Value::tagged(1, plus(directories(), {{Value::tagged(2, "env_vars"), tagged_env},
                                             {"early_cmds", Value(cbor::Array{Value::tagged(3, "x")})},
                                             {"linux_ipc_name", Value::tagged(4, "n")}})),
       replaced},
      {"ninth key with a nested array",
       plus(directories(), {{"extra", Value(cbor::Array{Value(cbor::Array{Value::integer(1)})})}}),
       with_defaults()},
      {"null linux_ipc_name", plus(directories(), {{"linux_ipc_name", Value()}}), with_defaults()},
      {"config_dir twice", plus(directories(), {{"config_dir", "/x"}}), std::nullopt, "config_dir"},
      {"runtime_dir as array", Value(cbor::Map{{"config_dir", "/c"}, {"service_dir", "/s"},
                                               {"milestone_dir", "/m"},
                                               {"runtime_dir", Value(cbor::Array{})}}),
       std::nullopt, "runtime_dir"},
      {"first missing directory named", Value(cbor::Map{{"config_dir", "/c"}, {"runtime_dir", "/r"}}),
       std::nullopt, "service_dir"},
      {"byte-string key", plus(directories(), {{Value(cbor::Bytes{"x"}), Value()}}), std::nullopt},
      {"key differing in case", plus(directories(), {{"OS_NAME", Value::integer(1)}}),
       with_defaults()},
      {"os_name as bytes", plus(directories(), {{"os_name", Value(cbor::Bytes{"V"})}}),
       std::nullopt, "os_name"},
      {"env var value an integer",
       plus(directories(), {{"env_vars", Value(cbor::Map{{"A", Value::integer(1)}})}}),
       std::nullopt, "env_vars"},
      {"env var name an integer",
       plus(directories(), {{"env_vars", Value(cbor::Map{{Value::integer(1), "a"}})}}),
       std::nullopt, "env_vars"},
      {"early command null", plus(directories(), {{"early_cmds", Value(cbor::Array{Value()})}}),
       std::nullopt, "early_cmds"},
      {"linux_ipc_name false", plus(directories(), {{"linux_ipc_name", Value(false)}}),
       std::nullopt, "linux_ipc_name"},
      {"not a map", Value(cbor::Array{}), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_build_manifest(c.value);
    if (!c.expected) {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_NE(decoded.error().find(c.named), std::string::npos) << c.name << ": " << decoded.error();
    } else {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.expected) << c.name;
    }
  }
}

TEST(EventEncode, ExactBytes) {
  EXPECT_EQ(cbor::encode(to_cbor(Event{"notify_active", "abc"})),
            hex("A2 62 69 64 6D 6E 6F 74 69 66 79 5F 61 63 74 69 76 65 67 70 61 79 6C 6F 61 64 63"
                "61 62 63"));
}

BuildManifest with_runtime_dir(std::string dir) {
  BuildManifest manifest = with_defaults();
  manifest.runtime_dir = std::move(dir);
  return manifest;
}

TEST(SocketPath, FixedAtTheFirstCall) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> runtime_dir;  // a manifest stored before the first call
    std::string expected;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "/run/velta/veruzu.sock"},
      {"directory with slash", std::nullopt, "/tmp/x/", "/tmp/x/veruzu.sock"},
      {"directory without slash", std::nullopt, "/tmp/x", "/tmp/x/veruzu.sock"},
      {"empty directory", std::nullopt, "", "veruzu.sock"},
      {"variable wins", "/v.sock", "/tmp/x", "/v.sock"},
      {"invalid UTF-8 counts as unset", "/v\xFF.sock", "/tmp/x", "/tmp/x/veruzu.sock"},
      {"empty variable", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    velta::testing::reset_cells();
    if (c.variable) {
      setenv("VELTA_SOCK", c.variable->c_str(), 1);
    } else {
      unsetenv("VELTA_SOCK");
    }
    if (c.runtime_dir) {
      ASSERT_TRUE(set_build_manifest(with_runtime_dir(*c.runtime_dir)));
    }
    EXPECT_EQ(socket_path(), c.expected) << c.name;
    set_build_manifest(with_runtime_dir("/elsewhere"));
    setenv("VELTA_SOCK", "/later.sock", 1);
    EXPECT_EQ(socket_path(), c.expected) << c.name << ": changed later";
  }
  unsetenv("VELTA_SOCK");
  velta::testing::reset_cells();
}

TEST(BuildManifestCell, FirstOneStays) {
  velta::testing::reset_cells();
  EXPECT_EQ(stored_build_manifest(), nullptr);
  EXPECT_TRUE(set_build_manifest(with_runtime_dir("/first")));
  EXPECT_FALSE(set_build_manifest(with_runtime_dir("/second")));
  ASSERT_NE(stored_build_manifest(), nullptr);
  EXPECT_EQ(stored_build_manifest()->runtime_dir, "/first");
  velta::testing::reset_cells();
}

}  // namespace
}  // namespace velta
