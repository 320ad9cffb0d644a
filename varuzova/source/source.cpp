#include "varuzova/source/source.h"

namespace varuzova {

Task<tl::expected<std::shared_ptr<Source>, IoError>> start_source(SourceConfig,
                                                                   std::shared_ptr<Hub>) {
  co_return tl::unexpected(IoError::other(runtime::ErrorKind::Other, "not yet"));
}

}  // namespace varuzova
