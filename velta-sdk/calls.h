#pragma once

#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "runtime/runtime.h"
#include "velta-sdk/api_error.h"
#include "velta-sdk/cbor.h"
#include "velta-sdk/connection.h"
#include "velta-sdk/manifest.h"
#include "velta-sdk/rpc.h"

namespace velta {

// A typed call's result: the transport failed (outer), the supervisor answered "err" or the
// payload did not decode (inner error), or the decoded payload.
template <class T>
using CallResult = tl::expected<tl::expected<T, ApiError>, IpcError>;

struct Nothing {
  bool operator==(const Nothing&) const = default;
};

// Sends the request on `connection` and reads the answer; an "ok" payload is returned as it came.
runtime::Task<CallResult<cbor::Value>> call_method(RpcConnection& connection, std::string method,
                                                   std::optional<cbor::Value> params);

runtime::Task<CallResult<BuildManifest>> fetch_build_manifest(RpcConnection& connection);
runtime::Task<CallResult<Nothing>> trigger_event(RpcConnection& connection, Event event);
runtime::Task<CallResult<Nothing>> unregister_extension(RpcConnection& connection,
                                                        std::string name);

}  // namespace velta
