#pragma once

#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "velta-sdk/cbor.h"

namespace velta {

// The supervisor's build settings.
struct BuildManifest {
  std::string os_name;
  std::string config_dir;
  std::string service_dir;
  std::string milestone_dir;
  std::string runtime_dir;
  std::map<std::string, std::optional<std::string>> env_vars;
  std::vector<std::string> early_cmds;
  std::optional<std::string> linux_ipc_name;
  bool operator==(const BuildManifest&) const = default;
};

// The os_name of a manifest that gives none: ESC "[36;4m" "Velta" ESC "[0m", 16 bytes.
extern const std::string DEFAULT_OS_NAME;

tl::expected<BuildManifest, std::string> decode_build_manifest(const cbor::Value& value);
cbor::Value to_cbor(const BuildManifest& manifest);  // the map a supervisor sends

// The parameters of "system.trigger_event".
struct Event {
  std::string id;
  std::string payload;
};
cbor::Value to_cbor(const Event& event);  // {"id", "payload"} in that order

// The supervisor's socket: VELTA_SOCK when set and valid UTF-8, else the stored manifest's
// runtime_dir (or /run/velta) joined with "veruzu.sock". Fixed at the first call.
const std::string& socket_path();

// Stores the first manifest for the rest of the run; later ones are dropped (false).
bool set_build_manifest(BuildManifest manifest);
const BuildManifest* stored_build_manifest();

namespace testing {
// Empties the socket path and manifest cells; the daemon itself never does.
void reset_cells();
}  // namespace testing

}  // namespace velta
