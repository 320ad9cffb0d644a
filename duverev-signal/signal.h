#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "runtime/io_error.h"
#include "runtime/runtime.h"

namespace duverev {

// What runs, as a task of its own, for each delivery of the signal; it gets a copy of the data.
using SignalHandler = std::function<runtime::Task<void>(std::string data)>;

// Installs a stream for `signum` on the event loop and spawns `signal_loop` on it. From the moment
// the stream exists the signal's default action is gone, for the rest of the run.
tl::expected<void, runtime::IoError> on_signal(int signum, std::string data,
                                               SignalHandler handler);

}  // namespace duverev
