// Feeds arbitrary bytes to the configuration decoder: it must decode or refuse, never crash, hang
// or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varuzova/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)varuzova::parse_config(text);
  return 0;
}
