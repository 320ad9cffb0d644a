#include "varuzova/config.h"

namespace varuzova {

std::vector<std::string> default_listen_addrs() { return {std::string(DEFAULT_LISTEN_ADDR)}; }

Config default_config() { return Config{ApiConfig{default_listen_addrs()}, {}, {}}; }

tl::expected<Config, ConfigError> parse_config(std::string_view) {
  return tl::unexpected(ConfigError{"not yet"});
}

std::optional<Config> load_config(const std::optional<std::string>&) { return std::nullopt; }

}  // namespace varuzova
