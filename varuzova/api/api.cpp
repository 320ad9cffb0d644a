#include "varuzova/api/api.h"

namespace varuzova {

tl::expected<void, IoError> start_api_listener(const std::string& address, std::shared_ptr<Hub>) {
  return tl::unexpected(IoError::other(runtime::ErrorKind::InvalidInput, address));
}

}  // namespace varuzova
