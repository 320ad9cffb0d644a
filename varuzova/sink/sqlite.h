#pragma once

#include <memory>
#include <tl/expected.hpp>

#include "varuzova/config.h"
#include "varuzova/hub.h"

namespace varuzova {

// Opens (creating when missing) the database and its schema, on the calling thread.
tl::expected<std::shared_ptr<Sink>, IoError> open_sqlite_sink(SqliteSinkConfig config);

}  // namespace varuzova
