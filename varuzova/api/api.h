#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "varuzova/hub.h"

namespace varuzova {

// Binds the query-API socket at a "unix://" address and spawns its listener task.
tl::expected<void, IoError> start_api_listener(const std::string& address,
                                               std::shared_ptr<Hub> hub);

}  // namespace varuzova
