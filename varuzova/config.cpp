#include "varuzova/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <toml++/toml.h>

#include "runtime/fd.h"
#include "runtime/utf8.h"
#include "varuzova/toml_nesting.h"

namespace varuzova {

namespace {

constexpr std::string_view SYSTEM_CONFIG_FILE = "/var/config/varuzova/config.toml";
constexpr std::string_view ETC_CONFIG_FILE = "/etc/varuzova/config.toml";
// Joined to the executable's directory as it stands: the ".." is left for the system to resolve.
constexpr std::string_view SHARE_CONFIG_FILE = "../share/varuzova/config.toml";
constexpr const char* EXECUTABLE_LINK = "/proc/self/exe";

// Far deeper than any configuration needs, and far shallower than what overflows the stack of the
// TOML reader, which recurses once per level (some tens of thousands of levels fit in 8 MiB).
constexpr std::size_t TOML_DEPTH_MAX = 1024;

constexpr std::string_view SYSLOG_TYPE = "syslog";
constexpr std::string_view VELTA_TYPE = "velta";
constexpr std::string_view TEXT_FILE_TYPE = "text-file";
constexpr std::string_view SQLITE_TYPE = "sqlite";

template <typename T>
using Decoded = tl::expected<T, ConfigError>;
using Step = tl::expected<void, ConfigError>;

std::optional<Config> load_config_file(const std::string& path);
std::optional<std::string> read_whole_file(const std::string& path);
std::string executable_path();
std::string beside_executable(const std::string& executable);

Decoded<toml::table> parse_toml(std::string_view text);
Decoded<Config> decode_config(const toml::table& document);
Step decode_api(const toml::node* node, ApiConfig& api);
template <typename Entry>
Step decode_entries(const toml::node* node, Decoded<Entry> (*decode_entry)(const toml::node&),
                    std::vector<Entry>& entries);
Decoded<SourceConfig> decode_source(const toml::node& node);
Decoded<SinkConfig> decode_sink(const toml::node& node);
Step read_text_list(const toml::node* node, std::vector<std::string>& texts);
Step read_text(const toml::node* node, std::string& text);
Step require_text(const toml::node* node, std::string& text);
Step read_level(const toml::node* node, std::int32_t& level);
tl::unexpected<ConfigError> refuse(std::string reason);

}  // namespace

std::vector<std::string> default_listen_addrs() { return {std::string(DEFAULT_LISTEN_ADDR)}; }

Config default_config() { return Config{ApiConfig{default_listen_addrs()}, {}, {}}; }

tl::expected<Config, ConfigError> parse_config(std::string_view text) {
  // The TOML reader expects UTF-8 and we refuse anything else outright, comments included.
  if (!runtime::is_valid_utf8(text)) {
    return refuse("the text is not valid UTF-8");
  }
  return parse_toml(text).and_then(decode_config);
}

std::optional<Config> load_config(const std::optional<std::string>& path) {
  // A path the user named is the only candidate: when it is unusable, falling back to a system
  // file would start the daemon on a configuration nobody asked for.
  if (path) {
    return load_config_file(*path);
  }
  return load_config_from_candidates(config_candidates());
}

std::vector<std::string> config_candidates() {
  return {std::string(SYSTEM_CONFIG_FILE), std::string(ETC_CONFIG_FILE),
          beside_executable(executable_path())};
}

std::optional<Config> load_config_from_candidates(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    // Existence alone decides: once a candidate is there, whatever it is, it is the file, and a
    // bad one is not passed over for the next.
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0) {
      return load_config_file(candidate);
    }
  }
  return std::nullopt;
}

namespace {

std::optional<Config> load_config_file(const std::string& path) {
  std::optional<std::string> text = read_whole_file(path);
  if (!text) {
    return std::nullopt;
  }
  auto config = parse_config(*text);
  if (!config) {
    return std::nullopt;
  }
  return std::move(*config);
}

// Reads until the end of the stream rather than trusting the size stat reports, so that a pipe
// or a /proc file works as the configuration too.
std::optional<std::string> read_whole_file(const std::string& path) {
  runtime::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;  // a directory gets here, with EISDIR
    }
    if (n == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The empty path when the system cannot tell.
std::string executable_path() {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(EXECUTABLE_LINK, error);
  return error ? std::string() : target.string();
}

std::string beside_executable(const std::string& executable) {
  std::filesystem::path directory = std::filesystem::path(executable).parent_path();
  if (directory.empty()) {
    directory = "/";
  }
  return (directory / SHARE_CONFIG_FILE).string();
}

Decoded<toml::table> parse_toml(std::string_view text) {
  if (toml_may_nest_deeper_than(text, TOML_DEPTH_MAX)) {
    return refuse("the text nests too deeply");
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return refuse(std::string(error.description()));
  }
}

Decoded<Config> decode_config(const toml::table& document) {
  Config config = default_config();
  Step decoded = decode_api(document.get("api"), config.api);
  if (decoded) {
    decoded = decode_entries(document.get("sources"), decode_source, config.sources);
  }
  if (decoded) {
    decoded = decode_entries(document.get("sinks"), decode_sink, config.sinks);
  }
  if (!decoded) {
    return tl::unexpected(std::move(decoded.error()));
  }
  return config;
}

// An absent `api` keeps the default address; a present one must name its addresses itself, even
// as an empty list (which opens no query socket at all).
Step decode_api(const toml::node* node, ApiConfig& api) {
  if (node == nullptr) {
    return {};
  }
  if (const toml::table* table = node->as_table()) {
    return read_text_list(table->get("listen_addrs"), api.listen_addrs);
  }
  if (const toml::array* array = node->as_array()) {
    if (array->empty()) {
      return refuse("api is an empty array");
    }
    // Only the first element holds a field; the rest is ignored like unknown keys are.
    return read_text_list(array->get(0), api.listen_addrs);
  }
  return refuse("api is neither a table nor an array");
}

// `[[sinks]]` sections and an inline array of tables reach us as the same array.
template <typename Entry>
Step decode_entries(const toml::node* node, Decoded<Entry> (*decode_entry)(const toml::node&),
                    std::vector<Entry>& entries) {
  if (node == nullptr) {
    return {};
  }
  const toml::array* array = node->as_array();
  if (array == nullptr) {
    return refuse("a list of entries is not an array");
  }
  for (const toml::node& element : *array) {
    Decoded<Entry> entry = decode_entry(element);
    if (!entry) {
      return tl::unexpected(std::move(entry.error()));
    }
    entries.push_back(std::move(*entry));
  }
  return {};
}

// The fields of one source or sink entry. A table names them by key (its `type` may stand
// anywhere); a positional array holds the type name first, then the fields in declaration order,
// so the fields must be asked for in that order.
class EntryFields {
 public:
  static Decoded<EntryFields> of(const toml::node& entry) {
    EntryFields fields;
    const toml::node* type = nullptr;
    if ((fields.table_ = entry.as_table()) != nullptr) {
      type = fields.table_->get("type");
    } else if ((fields.array_ = entry.as_array()) != nullptr) {
      type = fields.array_->get(0);
    } else {
      return refuse("an entry is neither a table nor an array");
    }
    if (type == nullptr || !type->is_string()) {
      return refuse("an entry has no type name");
    }
    fields.type_name_ = type->as_string()->get();
    return fields;
  }

  const std::string& type_name() const { return type_name_; }

  // The next field's value, or null when it is absent.
  const toml::node* next(std::string_view key) {
    if (table_ != nullptr) {
      return table_->get(key);
    }
    return array_->get(next_index_++);
  }

  // A positional entry may not hold more elements than its variant has fields.
  Step finish() const {
    if (array_ != nullptr && array_->size() > next_index_) {
      return refuse("a positional entry has too many elements");
    }
    return {};
  }

 private:
  const toml::table* table_ = nullptr;
  const toml::array* array_ = nullptr;
  std::size_t next_index_ = 1;
  std::string type_name_;
};

template <typename Variant, typename Record>
Decoded<Variant> finished(const EntryFields& fields, Step read, Record record) {
  return read.and_then([&] { return fields.finish(); }).map([&] {
    return Variant{std::move(record)};
  });
}

Decoded<SourceConfig> decode_source(const toml::node& node) {
  Decoded<EntryFields> fields = EntryFields::of(node);
  if (!fields) {
    return tl::unexpected(std::move(fields.error()));
  }
  if (fields->type_name() == SYSLOG_TYPE) {
    SyslogSourceConfig syslog;
    Step read = require_text(fields->next("listen_addr"), syslog.listen_addr);
    return finished<SourceConfig>(*fields, std::move(read), std::move(syslog));
  }
  if (fields->type_name() == VELTA_TYPE) {
    return finished<SourceConfig>(*fields, Step{}, VeltaSourceConfig{});
  }
  return refuse("unknown source type");
}

Decoded<SinkConfig> decode_sink(const toml::node& node) {
  Decoded<EntryFields> fields = EntryFields::of(node);
  if (!fields) {
    return tl::unexpected(std::move(fields.error()));
  }
  if (fields->type_name() == TEXT_FILE_TYPE) {
    TextFileSinkConfig text_file;
    Step read =
        read_text(fields->next("path"), text_file.path)
            .and_then([&] { return read_text(fields->next("format"), text_file.format); })
            .and_then([&] { return read_level(fields->next("min_level"), text_file.min_level); });
    return finished<SinkConfig>(*fields, std::move(read), std::move(text_file));
  }
  if (fields->type_name() == SQLITE_TYPE) {
    SqliteSinkConfig sqlite;
    Step read = require_text(fields->next("path"), sqlite.path).and_then([&] {
      return read_level(fields->next("min_level"), sqlite.min_level);
    });
    return finished<SinkConfig>(*fields, std::move(read), std::move(sqlite));
  }
  return refuse("unknown sink type");
}

// A required list of strings.
Step read_text_list(const toml::node* node, std::vector<std::string>& texts) {
  const toml::array* array = node == nullptr ? nullptr : node->as_array();
  if (array == nullptr) {
    return refuse("listen_addrs is missing or not an array");
  }
  std::vector<std::string> read;
  read.reserve(array->size());
  for (const toml::node& element : *array) {
    if (!element.is_string()) {
      return refuse("listen_addrs holds something other than a string");
    }
    read.push_back(element.as_string()->get());
  }
  texts = std::move(read);
  return {};
}

// An optional text: absent keeps the default already in `text`.
Step read_text(const toml::node* node, std::string& text) {
  if (node == nullptr) {
    return {};
  }
  if (!node->is_string()) {
    return refuse("a text field is not a string");
  }
  text = node->as_string()->get();
  return {};
}

Step require_text(const toml::node* node, std::string& text) {
  if (node == nullptr) {
    return refuse("a required text field is missing");
  }
  return read_text(node, text);
}

// An optional level: a TOML integer only (5.0 is a float and refused), within 32 bits.
Step read_level(const toml::node* node, std::int32_t& level) {
  if (node == nullptr) {
    return {};
  }
  const toml::value<std::int64_t>* integer = node->as_integer();
  if (integer == nullptr) {
    return refuse("min_level is not an integer");
  }
  const std::int64_t value = integer->get();
  if (value < INT32_MIN || value > INT32_MAX) {
    return refuse("min_level is outside the 32-bit range");
  }
  level = static_cast<std::int32_t>(value);
  return {};
}

tl::unexpected<ConfigError> refuse(std::string reason) {
  return tl::unexpected(ConfigError{std::move(reason)});
}

}  // namespace

}  // namespace varuzova
