#include "varuzova/source/velta.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "runtime/clock.h"
#include "runtime/set_once.h"
#include "runtime/utf8.h"
#include "varuzova/daemon.h"
#include "varuzova/source/velta_methods.h"
#include "velta-sdk/calls.h"

namespace varuzova {

namespace {

constexpr std::string_view EXTENSION_NAME = "logger";
constexpr const char* SERVICE_ENV = "VELTA_SERVICE";
constexpr std::string_view ENV_NOT_FOUND = "environment variable not found";
constexpr std::string_view ENV_NOT_UNICODE = "environment variable was not valid unicode: ";
constexpr std::string_view EXTENSION_FAILED = "Velta source failed: ";
// The sinks' source search ignores the case of ASCII letters, a service's name does not: the lines
// of "WEB" are not those of "web", and a page of search answers may hold many of them. Each page
// after the first is twice as long as the one before, up to this many rows, so that such lines
// cost few searches however many of them there are.
constexpr std::uint64_t MAX_TAIL_PAGE = 4096;

// The hub share is stored by the first supervisor source before anything in its start can fail,
// the sending end by the first one that starts; both are kept for the rest of the run. They live
// on the heap and are let go of explicitly: at exit the loop their values belong to is gone.
runtime::SetOnce<EntrySender>& ENTRY_SENDER = *new runtime::SetOnce<EntrySender>;
runtime::SetOnce<std::shared_ptr<Hub>>& SHARED_HUB = *new runtime::SetOnce<std::shared_ptr<Hub>>;

IoError start_failure(std::string text) {
  return IoError::other(runtime::ErrorKind::AddrNotAvailable, std::move(text));
}

tl::expected<std::string, std::string> service_from_environment();
std::string quoted(std::string_view bytes);
Task<void> run_logger(duverev::Extension extension);
Task<std::vector<LogEntry>> newest_of_service(std::shared_ptr<Sink> sink, std::string prefix,
                                              std::uint64_t count);

}  // namespace

Task<tl::expected<std::shared_ptr<Source>, IoError>> start_velta_source(std::shared_ptr<Hub> hub) {
  auto [sender, source] = new_source_channel();
  SHARED_HUB.set(std::move(hub));
  const std::string& path = velta::socket_path();
  std::string service;
  {
    auto connection = co_await velta::connect_rpc(path);
    if (!connection) {
      co_return tl::unexpected(start_failure(std::move(connection.error().message)));
    }
    auto manifest = co_await velta::fetch_build_manifest(*connection);
    if (!manifest) {
      co_return tl::unexpected(start_failure(manifest.error().text()));
    }
    if (!*manifest) {
      co_return tl::unexpected(start_failure(to_string(manifest->error())));
    }
    velta::set_build_manifest(std::move(**manifest));
    auto from_environment = service_from_environment();
    if (!from_environment) {
      co_return tl::unexpected(start_failure(std::move(from_environment.error())));
    }
    service = std::move(*from_environment);
  }
  // Only a source that has started keeps the sending end for every "append": a failed start's
  // channel is closed, and lines sent into it would be answered as taken while being dropped. A
  // later source finds the cell filled, and its own channel then has no sender at all.
  ENTRY_SENDER.set(std::move(sender));
  auto extension = duverev::mount(
      duverev::mount(duverev::Extension(std::string(EXTENSION_NAME), std::move(service)),
                     "append", handle_append),
      "tail", handle_tail);
  runtime::spawn(run_logger(std::move(extension)));
  co_return std::shared_ptr<Source>(std::move(source));
}

Task<duverev::MethodResult> handle_append(velta::RpcRequest request) {
  auto params = velta::extract_params(request, decode_append_params);
  if (!params) {
    co_return tl::unexpected(std::move(params.error()));
  }
  LogEntry entry = appended_entry(*params, runtime::now_millis());
  if (EntrySender* sender = ENTRY_SENDER.get()) {
    // Waits while the channel is full; a closed channel drops the entry.
    (void)co_await sender->send(std::move(entry));
  }
  co_return velta::cbor::Value();
}

Task<duverev::MethodResult> handle_tail(velta::RpcRequest request) {
  auto params = velta::extract_params(request, decode_tail_params);
  if (!params) {
    co_return tl::unexpected(std::move(params.error()));
  }
  if (params->count > TAIL_MAX_COUNT) {
    co_return tl::unexpected(velta::ApiError::timed_out());
  }
  std::shared_ptr<Hub>* hub = SHARED_HUB.get();
  if (hub == nullptr) {
    co_return velta::cbor::Value(velta::cbor::Array{});
  }
  std::vector<TailEntry> answer =
      co_await tail_entries((*hub)->sinks(), service_prefix(params->service), params->count);
  co_return encode_tail_entries(answer);
}

Task<std::vector<TailEntry>> tail_entries(std::vector<std::shared_ptr<Sink>> sinks,
                                          std::string prefix, std::uint64_t count) {
  std::vector<TailEntry> answer;
  std::unordered_set<runtime::Uuid, runtime::UuidHash> collected;
  for (const auto& sink : sinks) {
    const std::vector<LogEntry> newest = co_await newest_of_service(sink, prefix, count);
    // Each sink's share oldest first: the stable sort below then keeps equal timestamps in the
    // order the sink stored them.
    for (auto entry = newest.rbegin(); entry != newest.rend(); ++entry) {
      if (collected.insert(entry->uuid).second) {
        answer.push_back(tail_entry(*entry, prefix));
      }
    }
  }
  std::stable_sort(answer.begin(), answer.end(),
                   [](const TailEntry& a, const TailEntry& b) { return a.timestamp < b.timestamp; });
  co_return answer;
}

void release_velta_cells() {
  ENTRY_SENDER.reset();
  SHARED_HUB.reset();
}

namespace {

tl::expected<std::string, std::string> service_from_environment() {
  const char* value = std::getenv(SERVICE_ENV);
  if (value == nullptr) {
    return tl::unexpected(std::string(ENV_NOT_FOUND));
  }
  if (!runtime::is_valid_utf8(value)) {
    return tl::unexpected(std::string(ENV_NOT_UNICODE) + quoted(value));
  }
  return std::string(value);
}

// The value between double quotes, with the quote, the backslash and control characters escaped
// and every byte that is not part of valid UTF-8 written as \xHH.
std::string quoted(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c >= 0x80 && (i + length > bytes.size() ||
                      !runtime::is_valid_utf8(bytes.substr(i, length)))) {
      out.append("\\x").push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char LOWER_HEX[] = "0123456789abcdef";
          out.append("\\u{");
          if (c >> 4) out.push_back(LOWER_HEX[c >> 4]);
          out.push_back(LOWER_HEX[c & 0xF]);
          out.push_back('}');
        } else {
          out.append(bytes.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

// The sink's newest `count` entries whose source holds the prefix exactly, newest first, each
// once: a row stored while the pages are read moves the later pages on, and one that was read
// already comes again.
Task<std::vector<LogEntry>> newest_of_service(std::shared_ptr<Sink> sink, std::string prefix,
                                              std::uint64_t count) {
  std::vector<LogEntry> newest;
  std::unordered_set<runtime::Uuid, runtime::UuidHash> seen;
  SearchCondition page{filter::SourceContains{prefix}, true, 0, count};
  while (newest.size() < count) {
    const std::vector<runtime::Uuid> found = co_await sink->search_entries(page);
    for (const runtime::Uuid& uuid : found) {
      std::optional<LogEntry> entry = co_await sink->read_entry(uuid);
      if (entry && entry->source.find(prefix) != std::string::npos &&
          seen.insert(entry->uuid).second) {
        newest.push_back(std::move(*entry));
        if (newest.size() == count) break;
      }
    }
    // A short page is the sink's last.
    if (found.size() < page.limit) break;
    page.from += page.limit;
    page.limit = std::min(page.limit * 2, MAX_TAIL_PAGE);
  }
  co_return newest;
}

// The extension's own failures are reported here, never by the start. The daemon serves on after
// it, so the line is queued, not written: standard error may be a pipe that nobody reads.
Task<void> run_logger(duverev::Extension extension) {
  std::string failure = co_await duverev::run_extension(std::move(extension));
  queue_warning(std::string(EXTENSION_FAILED) + failure);
}

}  // namespace

}  // namespace varuzova
