// Extension frames, and the method call a class-1 frame carries.
//
// An accepted frame answered with its own data must give a reply that reads back as a request
// with the same id and the same data.

#include <cstddef>
#include <cstdint>
#include <string>

#include "duverev-extension/extension_request.h"
#include "velta-sdk/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request =
      duverev::decode_extension_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) {
    return 0;
  }
  if (request->request_class == duverev::METHOD_CALL_CLASS) {
    (void)velta::read_request(request->data);
  }
  // A reply lacks "class"; adding it makes the reply a frame the decoder takes.
  const std::string reply = duverev::encode_extension_reply(request->id, request->data);
  const std::string frame = "\xA3\x65" "class\x01" + reply.substr(1);
  const auto back = duverev::decode_extension_request(frame);
  if (!back || back->id != request->id ||
      velta::cbor::encode(back->data) != velta::cbor::encode(request->data)) {
    __builtin_trap();
  }
  return 0;
}
