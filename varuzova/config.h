#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace varuzova {

inline constexpr std::string_view DEFAULT_LISTEN_ADDR = "unix:///dev/logctl";
inline constexpr std::string_view DEFAULT_TEXT_FILE_PATH = "stderr";
inline constexpr std::string_view DEFAULT_TEXT_FILE_FORMAT = "[%t{utc}] [%s] [%l{h}] %m {%T}";
inline constexpr std::int32_t DEFAULT_TEXT_FILE_MIN_LEVEL = 0;
inline constexpr std::int32_t DEFAULT_SQLITE_MIN_LEVEL = INT32_MIN;

struct ApiConfig {
  std::vector<std::string> listen_addrs;
  bool operator==(const ApiConfig&) const = default;
};

struct SyslogSourceConfig {
  std::string listen_addr;
  bool operator==(const SyslogSourceConfig&) const = default;
};

struct VeltaSourceConfig {
  bool operator==(const VeltaSourceConfig&) const = default;
};

// Variants in type-name order: "syslog", "velta".
using SourceConfig = std::variant<SyslogSourceConfig, VeltaSourceConfig>;

struct TextFileSinkConfig {
  std::string path{DEFAULT_TEXT_FILE_PATH};
  std::string format{DEFAULT_TEXT_FILE_FORMAT};
  std::int32_t min_level = DEFAULT_TEXT_FILE_MIN_LEVEL;
  bool operator==(const TextFileSinkConfig&) const = default;
};

struct SqliteSinkConfig {
  std::string path;
  std::int32_t min_level = DEFAULT_SQLITE_MIN_LEVEL;
  bool operator==(const SqliteSinkConfig&) const = default;
};

// Variants in type-name order: "text-file", "sqlite".
using SinkConfig = std::variant<TextFileSinkConfig, SqliteSinkConfig>;

struct Config {
  ApiConfig api;
  std::vector<SourceConfig> sources;
  std::vector<SinkConfig> sinks;
  bool operator==(const Config&) const = default;
};

// The one address "unix:///dev/logctl".
std::vector<std::string> default_listen_addrs();

// The configuration used when no usable file exists.
Config default_config();

// Why a text is not a usable configuration; nobody is shown it.
struct ConfigError {
  std::string reason;
};

// Decodes one TOML document.
tl::expected<Config, ConfigError> parse_config(std::string_view text);

// Finds, reads and decodes the configuration file: the given path alone when there is one, else
// the first candidate of the search list whose stat succeeds. Nothing when no usable file exists;
// it reports nothing.
std::optional<Config> load_config(const std::optional<std::string>& path);

// The search list: "/var/config/varuzova/config.toml", "/etc/varuzova/config.toml", and
// "../share/varuzova/config.toml" beside the executable.
std::vector<std::string> config_candidates();

// load_config without a path, over a given candidate list.
std::optional<Config> load_config_from_candidates(const std::vector<std::string>& candidates);

}  // namespace varuzova
