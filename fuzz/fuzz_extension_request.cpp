// Extension frames, the method call a class-1 frame carries, and what the handlers of "append"
// and "tail" make of its parameters.
//
// An accepted frame answered with its own data must give a reply that reads back as a request
// with the same id and the same data.

#include <cstddef>
#include <cstdint>
#include <string>

#include "duverev-extension/extension_request.h"
#include "varuzova/source/velta_methods.h"
#include "velta-sdk/rpc.h"

namespace {

void run_handlers_on(const velta::RpcRequest& call) {
  if (auto append = velta::extract_params(call, varuzova::decode_append_params)) {
    const varuzova::LogEntry entry = varuzova::appended_entry(*append, 0);
    if (entry.message.find_first_of("\r\n") != std::string::npos) {
      __builtin_trap();
    }
  }
  (void)velta::extract_params(call, varuzova::decode_tail_params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request =
      duverev::decode_extension_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) {
    return 0;
  }
  if (request->request_class == duverev::METHOD_CALL_CLASS) {
    if (auto call = velta::read_request(request->data)) {
      run_handlers_on(*call);
    }
  } else if (!request->data.empty()) {
    __builtin_trap();  // another class's data is dropped unread
  }
  // A reply lacks "class"; adding it makes the reply a frame the decoder takes.
  const std::string reply = duverev::encode_extension_reply(
      request->id, request->request_class == duverev::METHOD_CALL_CLASS
                       ? std::string_view(request->data)
                       : duverev::EMPTY_REPLY_DATA);
  const std::string frame = "\xA3\x65" "class\x01" + reply.substr(1);
  const auto back = duverev::decode_extension_request(frame);
  if (!back || back->id != request->id ||
      (request->request_class == duverev::METHOD_CALL_CLASS && back->data != request->data)) {
    __builtin_trap();
  }
  return 0;
}
