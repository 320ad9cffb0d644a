#include "varuzova/sink/text_file.h"

namespace varuzova {

Task<tl::expected<std::shared_ptr<Sink>, IoError>> open_text_file_sink(TextFileSinkConfig) {
  co_return tl::unexpected(IoError::other(runtime::ErrorKind::Other, "not yet"));
}

}  // namespace varuzova
