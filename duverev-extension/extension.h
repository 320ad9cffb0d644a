#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <unordered_map>

#include "duverev-extension/extension_request.h"
#include "runtime/runtime.h"
#include "velta-sdk/api_error.h"
#include "velta-sdk/cbor.h"
#include "velta-sdk/connection.h"
#include "velta-sdk/rpc.h"

namespace duverev {

// Largest frame the supervisor may send on the extension connection (6 MiB).
inline constexpr std::uint64_t EXTENSION_SIZE_LIMIT = 6291456;

using MethodResult = tl::expected<velta::cbor::Value, velta::ApiError>;
using MethodHandler = std::function<runtime::Task<MethodResult>(velta::RpcRequest)>;
using Routes = std::unordered_map<std::string, MethodHandler>;

struct Extension {
  std::string name;
  std::string service;
  Routes routes;

  Extension(std::string name, std::string service)
      : name(std::move(name)), service(std::move(service)) {}
};

// Adds (or replaces) the handler of `method`; chainable.
Extension mount(Extension extension, std::string method, MethodHandler handler);

// The write half of the extension connection, shared by the request tasks. A finished reply joins
// the frames waiting, whole (its length and body together); one task at a time writes everything
// waiting in one go, so replies leave in the order they were finished and never interleave.
class ReplyWriter {
 public:
  explicit ReplyWriter(velta::RpcConnection connection) : connection_(std::move(connection)) {}

  // Queues the frame of `body` and, unless another task is writing already (it then takes this
  // frame along), writes until nothing is waiting. After a failed write the stream's framing is
  // lost, so nothing more is written.
  runtime::Task<void> send(std::string_view body);

 private:
  velta::RpcConnection connection_;
  std::string waiting_;
  std::string writing_;
  bool busy_ = false;
  bool broken_ = false;
};

// Registers the extension, announces it, installs the SIGTERM handler and serves its requests
// until the connection fails; the result is that failure's text.
runtime::Task<std::string> run_extension(Extension extension);

// Serves one request and writes its reply, if it gets one.
runtime::Task<void> serve_extension_request(ExtensionRequest request,
                                            std::shared_ptr<const Routes> routes,
                                            std::shared_ptr<ReplyWriter> writer);

// Unregisters `name` and ends the process with status 0 once the supervisor has answered or the
// call has failed; does nothing when the supervisor cannot be reached.
runtime::Task<void> unregister_and_exit(std::string name);

}  // namespace duverev
