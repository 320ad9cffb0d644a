#pragma once

#include <memory>
#include <tl/expected.hpp>

#include "varuzova/config.h"
#include "varuzova/hub.h"

namespace varuzova {

// "stdout" and "stderr" name the standard streams; any other path is opened for appending on the
// blocking pool.
Task<tl::expected<std::shared_ptr<Sink>, IoError>> open_text_file_sink(TextFileSinkConfig config);

}  // namespace varuzova
