#pragma once

#include <memory>
#include <tl/expected.hpp>

#include "varuzova/config.h"
#include "varuzova/hub.h"

namespace varuzova {

// Starts a configured source of either type. On success the source's own tasks are running or
// spawned; on failure nothing stays behind.
Task<tl::expected<std::shared_ptr<Source>, IoError>> start_source(SourceConfig config,
                                                                   std::shared_ptr<Hub> hub);

}  // namespace varuzova
