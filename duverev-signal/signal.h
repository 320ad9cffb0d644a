#pragma once

#include <string>
#include <tl/expected.hpp>

#include "runtime/io_error.h"

namespace duverev {

// Installs a stream for `signum` on the event loop and spawns `signal_loop` on it: from then on
// the signal's default action is gone for the rest of the run, and every delivery spawns one
// `unregister_and_exit` task for the extension `name`.
tl::expected<void, runtime::IoError> on_signal(int signum, std::string name);

}  // namespace duverev
