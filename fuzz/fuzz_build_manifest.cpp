// The generic decoder, then the build manifest over what it gives.
//
// Whatever decodes must encode to bytes that decode to the same encoding again, and an accepted
// manifest must come back whole from the map a supervisor would send.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velta-sdk/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value =
      velta::cbor::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) {
    return 0;
  }
  const std::string bytes = velta::cbor::encode(*value);
  const auto again = velta::cbor::decode(bytes);
  if (!again || velta::cbor::encode(*again) != bytes) {
    __builtin_trap();
  }
  const auto manifest = velta::decode_build_manifest(*value);
  if (!manifest) {
    return 0;
  }
  const auto back = velta::decode_build_manifest(velta::to_cbor(*manifest));
  if (!back || !(*back == *manifest)) {
    __builtin_trap();
  }
  return 0;
}
