#include "varuzova/sink/sqlite.h"

namespace varuzova {

tl::expected<std::shared_ptr<Sink>, IoError> open_sqlite_sink(SqliteSinkConfig) {
  return tl::unexpected(IoError::other(runtime::ErrorKind::Other, "not yet"));
}

}  // namespace varuzova
