#include "varuzova/daemon.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "runtime/byte_writer.h"
#include "runtime/utf8.h"
#include "varuzova/api/api.h"
#include "varuzova/sink/sqlite.h"
#include "varuzova/sink/text_file.h"
#include "varuzova/source/source.h"
#include "varuzova/source/velta.h"

namespace varuzova {

namespace {

constexpr std::string_view USAGE =
    "usage: varuzova [-h | --help]\n"
    "environment variables:\n"
    "    VARUZOVA_CONFIG_FILE    path of config file\n";
constexpr std::string_view WARNING_PREFIX = "varuzova: warning: ";
constexpr const char* CONFIG_ENV = "VARUZOVA_CONFIG_FILE";

// Loops because write may take only part of the text: if 60 of 100 bytes go out, the next round
// sends the other 40. An interrupted call is repeated; on any other error, or a result of zero,
// the rest is dropped.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string warning_line(const std::string& text) {
  std::string line;
  line.reserve(WARNING_PREFIX.size() + text.size() + 1);
  line.append(WARNING_PREFIX).append(text).push_back('\n');
  return line;
}

bool asks_for_help(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") {
      return true;
    }
  }
  return false;
}

std::optional<std::string> config_path_from_environment() {
  const char* value = std::getenv(CONFIG_ENV);
  // An unset variable and one that is not valid UTF-8 are treated alike: load_config then gets no
  // path and goes through its search list.
  if (value == nullptr || !runtime::is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

void start_api_listeners(const Config& config, const std::shared_ptr<Hub>& hub) {
  for (const auto& address : config.api.listen_addrs) {
    auto started = start_api_listener(address, hub);
    if (!started) {
      warn("Failed to start IPC server on \"" + address + "\": " + started.error().message);
    }
  }
}

Task<void> start_sources(const Config& config, const std::shared_ptr<Hub>& hub) {
  for (const auto& source_config : config.sources) {
    auto source = co_await start_source(source_config, hub);
    if (!source) {
      warn("Failed to start a source: " + source.error().message);
      continue;
    }
    // This also spawns the forwarding task, so this source's entries can flow while later sources
    // are still starting.
    add_source(hub, std::move(*source));
  }
}

Task<void> start_sinks(const Config& config, const std::shared_ptr<Hub>& hub) {
  for (const auto& sink_config : config.sinks) {
    auto sink = co_await start_sink(sink_config);
    if (!sink) {
      warn("Failed to start a sink: " + sink.error().message);
      continue;
    }
    add_sink(hub, std::move(*sink));
  }
}

void ignore_sigint_from_now_on(std::optional<boost::asio::signal_set>& watcher);

// Registers the SIGINT watcher only now: until here SIGINT keeps its default action.
Task<void> wait_for_sigint() {
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<boost::asio::signal_set> signals;
  // The constructor throws when SIGINT cannot be registered. The wait then ends at once, and
  // run_daemon returns just as it does after a signal.
  try {
    signals.emplace(executor, SIGINT);
  } catch (const std::exception&) {
    co_return;
  }
  // as_tuple hands back an error as a value instead of throwing, so a failed wait takes the same
  // path as a received signal.
  auto [ec, signum] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
  (void)signum;
  ignore_sigint_from_now_on(signals);
}

// Releasing the watcher gives SIGINT back its default action, and a later SIGINT must not end the
// process by the signal while the pool finishes its jobs, so SIGINT is ignored from here on. It is
// held off on this thread meanwhile (the pool's threads never take it): one that comes between the
// two steps stays pending and is then discarded, instead of meeting the default action.
void ignore_sigint_from_now_on(std::optional<boost::asio::signal_set>& watcher) {
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &sigint, &previous);
  watcher.reset();
  std::signal(SIGINT, SIG_IGN);
  // Puts back the saved mask rather than unblocking SIGINT, so a thread that already had it
  // blocked keeps it blocked.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void warn(const std::string& text) { write_stderr(warning_line(text)); }

void queue_warning(const std::string& text) {
  runtime::Runtime::current().standard_error()->write(warning_line(text));
}

[[noreturn]] void print_usage() {
  write_stderr(USAGE);
  std::exit(1);
}

Task<tl::expected<std::shared_ptr<Sink>, IoError>> start_sink(SinkConfig config) {
  if (auto* text = std::get_if<TextFileSinkConfig>(&config)) {
    co_return co_await open_text_file_sink(std::move(*text));
  }
  // The variant has two alternatives, so whatever is not a text file must be SQLite here; a third
  // one would make std::get throw until it gets its own branch.
  co_return open_sqlite_sink(std::get<SqliteSinkConfig>(std::move(config)));
}

Task<void> run_daemon(std::vector<std::string> args) {
  if (asks_for_help(args)) {
    print_usage();
  }
  std::optional<Config> loaded = load_config(config_path_from_environment());
  const Config config = loaded ? std::move(*loaded) : default_config();
  std::shared_ptr<Hub> hub = new_hub();
  start_api_listeners(config, hub);
  co_await start_sources(config, hub);
  co_await start_sinks(config, hub);
  co_await wait_for_sigint();
  release_velta_cells();
}

}  // namespace varuzova
