#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "varuzova/config.h"
#include "varuzova/hub.h"

namespace varuzova {

// The daemon's main task: command line, configuration, hub, query API, sources, sinks, then the
// wait for SIGINT.
Task<void> run_daemon(std::vector<std::string> args);

// Writes the usage text to standard error and ends the process with status 1.
[[noreturn]] void print_usage();

Task<tl::expected<std::shared_ptr<Sink>, IoError>> start_sink(SinkConfig config);

// One line on standard error: "varuzova: warning: " and the text, written before the call
// returns. For start-up only: the caller waits as long as the stream takes nothing.
void warn(const std::string& text);

// The same line handed to the runtime's standard-error writer: the caller never waits on the
// stream, and the line comes after what the text sinks on "stderr" have queued, never between a
// line of theirs and its line feed.
void queue_warning(const std::string& text);

}  // namespace varuzova
