#include "velta-sdk/manifest.h"

#include <array>
#include <bitset>
#include <cstdlib>

#include "runtime/set_once.h"
#include "runtime/utf8.h"

namespace velta {

const std::string DEFAULT_OS_NAME = "\x1b[36;4mVelta\x1b[0m";

namespace {

using cbor::Value;
template <class T>
using Result = tl::expected<T, std::string>;

constexpr const char* SOCKET_VARIABLE = "VELTA_SOCK";
constexpr std::string_view DEFAULT_RUNTIME_DIR = "/run/velta";
constexpr std::string_view SOCKET_NAME = "veruzu.sock";
constexpr std::string_view EVENT_ID_KEY = "id";
constexpr std::string_view EVENT_PAYLOAD_KEY = "payload";

// The keys in field order; the four directories are also the order in which a missing one is
// reported.
enum FieldIndex : std::size_t {
  OS_NAME,
  CONFIG_DIR,
  SERVICE_DIR,
  MILESTONE_DIR,
  RUNTIME_DIR,
  ENV_VARS,
  EARLY_CMDS,
  LINUX_IPC_NAME,
  FIELD_COUNT,
};
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES{
    "os_name",  "config_dir", "service_dir", "milestone_dir",
    "runtime_dir", "env_vars", "early_cmds", "linux_ipc_name"};
constexpr std::array<std::string BuildManifest::*, ENV_VARS> TEXT_FIELDS{
    &BuildManifest::os_name,       &BuildManifest::config_dir, &BuildManifest::service_dir,
    &BuildManifest::milestone_dir, &BuildManifest::runtime_dir};

Result<void> assign(BuildManifest& manifest, std::size_t field, const Value& value);
Value optional_text_value(const std::optional<std::string>& text);
std::string make_socket_path();
tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

runtime::SetOnce<std::string>& path_cell() {
  static runtime::SetOnce<std::string> cell;
  return cell;
}

runtime::SetOnce<BuildManifest>& manifest_cell() {
  static runtime::SetOnce<BuildManifest> cell;
  return cell;
}

}  // namespace

tl::expected<BuildManifest, std::string> decode_build_manifest(const cbor::Value& value) {
  const auto* entries = value.untagged().get<cbor::Map>();
  if (!entries) {
    return fail("build manifest is not a map");
  }
  BuildManifest manifest;
  manifest.os_name = DEFAULT_OS_NAME;
  std::bitset<FIELD_COUNT> seen;
  for (const auto& [key_value, entry] : *entries) {
    const auto* key = key_value.untagged().get<std::string>();
    if (!key) {
      return fail("build manifest key is not a text");
    }
    std::size_t field = 0;
    while (field < FIELD_COUNT && FIELD_NAMES[field] != *key) {
      ++field;
    }
    if (field == FIELD_COUNT) {
      continue;
    }
    if (seen[field]) {
      return fail("duplicate field `" + *key + "`");
    }
    seen.set(field);
    if (auto assigned = assign(manifest, field, entry.untagged()); !assigned) {
      return tl::unexpected(std::move(assigned.error()));
    }
  }
  for (std::size_t field : {CONFIG_DIR, SERVICE_DIR, MILESTONE_DIR, RUNTIME_DIR}) {
    if (!seen[field]) {
      return fail("missing field `" + std::string(FIELD_NAMES[field]) + "`");
    }
  }
  return manifest;
}

cbor::Value to_cbor(const BuildManifest& manifest) {
  cbor::Map map;
  for (std::size_t field = 0; field < TEXT_FIELDS.size(); ++field) {
    map.emplace_back(Value(std::string(FIELD_NAMES[field])), Value(manifest.*TEXT_FIELDS[field]));
  }
  cbor::Map env_vars;
  for (const auto& [name, text] : manifest.env_vars) {
    env_vars.emplace_back(Value(name), optional_text_value(text));
  }
  cbor::Array early_cmds(manifest.early_cmds.begin(), manifest.early_cmds.end());
  map.emplace_back(Value(std::string(FIELD_NAMES[ENV_VARS])), Value(std::move(env_vars)));
  map.emplace_back(Value(std::string(FIELD_NAMES[EARLY_CMDS])), Value(std::move(early_cmds)));
  map.emplace_back(Value(std::string(FIELD_NAMES[LINUX_IPC_NAME])),
                   optional_text_value(manifest.linux_ipc_name));
  return Value(std::move(map));
}

cbor::Value to_cbor(const Event& event) {
  return Value(cbor::Map{{Value(std::string(EVENT_ID_KEY)), Value(event.id)},
                         {Value(std::string(EVENT_PAYLOAD_KEY)), Value(event.payload)}});
}

const std::string& socket_path() { return path_cell().get_or_init(make_socket_path); }

bool set_build_manifest(BuildManifest manifest) { return manifest_cell().set(std::move(manifest)); }

const BuildManifest* stored_build_manifest() { return manifest_cell().get(); }

void testing::reset_cells() {
  path_cell().reset();
  manifest_cell().reset();
}

namespace {

Result<std::string> text_of(std::size_t field, const Value& value) {
  if (const auto* text = value.untagged().get<std::string>()) {
    return *text;
  }
  return fail("field `" + std::string(FIELD_NAMES[field]) + "` is not a text");
}

Result<std::optional<std::string>> optional_text_of(std::size_t field, const Value& value) {
  if (value.untagged().is<cbor::Null>()) {
    return std::nullopt;
  }
  return text_of(field, value);
}

// A name given twice in the environment keeps its later value.
Result<void> assign_env_vars(BuildManifest& manifest, const Value& value) {
  const auto* entries = value.get<cbor::Map>();
  if (!entries) {
    return fail("field `env_vars` is not a map");
  }
  for (const auto& [name, text] : *entries) {
    auto read_name = text_of(ENV_VARS, name);
    auto read_text = optional_text_of(ENV_VARS, text);
    if (!read_name || !read_text) {
      return fail(read_name ? read_text.error() : read_name.error());
    }
    manifest.env_vars.insert_or_assign(std::move(*read_name), std::move(*read_text));
  }
  return {};
}

Result<void> assign_early_cmds(BuildManifest& manifest, const Value& value) {
  const auto* commands = value.get<cbor::Array>();
  if (!commands) {
    return fail("field `early_cmds` is not an array");
  }
  for (const Value& command : *commands) {
    auto text = text_of(EARLY_CMDS, command);
    if (!text) {
      return fail(std::move(text.error()));
    }
    manifest.early_cmds.push_back(std::move(*text));
  }
  return {};
}

Result<void> assign(BuildManifest& manifest, std::size_t field, const Value& value) {
  if (field < TEXT_FIELDS.size()) {
    auto text = text_of(field, value);
    if (!text) {
      return fail(std::move(text.error()));
    }
    manifest.*TEXT_FIELDS[field] = std::move(*text);
    return {};
  }
  if (field == ENV_VARS) {
    return assign_env_vars(manifest, value);
  }
  if (field == EARLY_CMDS) {
    return assign_early_cmds(manifest, value);
  }
  auto name = optional_text_of(field, value);
  if (!name) {
    return fail(std::move(name.error()));
  }
  manifest.linux_ipc_name = std::move(*name);
  return {};
}

Value optional_text_value(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(cbor::Null{});
}

std::string make_socket_path() {
  if (const char* variable = std::getenv(SOCKET_VARIABLE);
      variable && runtime::is_valid_utf8(variable)) {
    return variable;
  }
  const BuildManifest* manifest = stored_build_manifest();
  std::string path = manifest ? manifest->runtime_dir : std::string(DEFAULT_RUNTIME_DIR);
  if (!path.empty() && path.back() != '/') {
    path.push_back('/');
  }
  return path.append(SOCKET_NAME);
}

}  // namespace

}  // namespace velta
