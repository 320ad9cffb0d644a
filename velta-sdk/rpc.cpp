#include "velta-sdk/rpc.h"

#include "velta-sdk/cbor_reader.h"

namespace velta {

namespace {

using cbor::Value;

constexpr std::string_view METHOD_KEY = "method";
constexpr std::string_view PARAMS_KEY = "params";
constexpr std::string_view PARAMS_ALIAS = "param";
constexpr std::string_view STATUS_KEY = "status";
constexpr std::string_view PAYLOAD_KEY = "payload";
constexpr std::string_view STATUS_OK = "ok";
constexpr std::string_view STATUS_ERR = "err";

constexpr std::string_view MESSAGE_TOO_LONG = "message too long: {} bytes";

// What a response body has shown of itself so far, in the order its keys came.
struct ResponseState {
  std::optional<bool> ok;              // the status, once read
  bool payload_seen = false;
  std::optional<Value> buffered;       // a payload that came before the status
  std::optional<RpcResponse> response; // a payload read once the status was known
};

cbor::Result<void> read_status(cbor::Reader& reader, ResponseState& state);
cbor::Result<void> read_payload(cbor::Reader& reader, ResponseState& state);
cbor::Result<RpcResponse> finish_response(ResponseState& state);
tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

}  // namespace

std::string IpcError::text() const {
  switch (variant) {
    case Variant::Io: return io.message;
    case Variant::CborSer:
    case Variant::CborDe: return description;
    case Variant::MessageTooLong: break;
  }
  const std::size_t slot = MESSAGE_TOO_LONG.find("{}");
  return std::string(MESSAGE_TOO_LONG.substr(0, slot)) + std::to_string(length) +
         std::string(MESSAGE_TOO_LONG.substr(slot + 2));
}

RpcRequest text_request(std::string method, std::string text) {
  return RpcRequest{std::move(method), cbor::Encoded::of(Value(std::move(text)))};
}

RpcRequest optional_text_request(std::string method, std::optional<std::string> text) {
  if (!text) {
    return RpcRequest{std::move(method), std::nullopt};
  }
  return text_request(std::move(method), std::move(*text));
}

void encode_request(const RpcRequest& request, std::string& out) {
  cbor::write_head(cbor::MAP, 2, out);
  cbor::write_text(METHOD_KEY, out);
  cbor::write_text(request.method, out);
  cbor::write_text(PARAMS_KEY, out);
  out.append(request.params ? std::string_view(request.params->bytes) : cbor::ENCODED_NULL);
}

std::string encode_request(const RpcRequest& request) {
  std::string out;
  encode_request(request, out);
  return out;
}

tl::expected<RpcRequest, std::string> read_request(std::string_view item) {
  cbor::Reader reader(item);
  auto head = reader.next_untagged();
  if (!head) {
    return fail(std::move(head.error()));
  }
  if (head->kind != cbor::HeadKind::Map && head->kind != cbor::HeadKind::MapStart) {
    return fail("request is not a map");
  }
  std::optional<std::string> method;
  bool params_seen = false;
  RpcRequest request;
  cbor::Members keys(reader, *head);
  for (;;) {
    auto key_head = keys.next();
    if (!key_head) {
      return fail(std::move(key_head.error()));
    }
    if (!*key_head) {
      break;
    }
    auto untagged = cbor::skip_tags(reader, **key_head);
    if (!untagged) {
      return fail(std::move(untagged.error()));
    }
    auto key = cbor::read_text(reader, *untagged);
    if (!key) {
      return fail("request key: " + key.error());
    }
    if (*key == METHOD_KEY) {
      if (method) {
        return fail("request holds \"method\" twice");
      }
      auto text_head = reader.next_untagged();
      if (!text_head) {
        return fail(std::move(text_head.error()));
      }
      auto text = cbor::read_text(reader, *text_head);
      if (!text) {
        return fail("\"method\": " + text.error());
      }
      method = std::move(*text);
    } else if (*key == PARAMS_KEY || *key == PARAMS_ALIAS) {
      if (params_seen) {
        return fail("request holds its parameters twice");
      }
      params_seen = true;
      auto params = cbor::raw_item(reader, 2);
      if (!params) {
        return fail(std::move(params.error()));
      }
      // A null, tagged or not, is no parameters at all.
      cbor::Reader inner(*params);
      auto first = inner.next_untagged();
      if (!first || first->kind != cbor::HeadKind::Null) {
        request.params = cbor::Encoded{std::string(*params)};
      }
    } else if (auto skipped = cbor::raw_item(reader, 2); !skipped) {
      return fail(std::move(skipped.error()));
    }
  }
  if (!method) {
    return fail("request without \"method\"");
  }
  request.method = std::move(*method);
  return request;
}

void encode_response(const RpcResponse& response, std::string& out) {
  cbor::write_head(cbor::MAP, 2, out);
  cbor::write_text(STATUS_KEY, out);
  cbor::write_text(response.is_ok() ? STATUS_OK : STATUS_ERR, out);
  cbor::write_text(PAYLOAD_KEY, out);
  cbor::encode(response.is_ok() ? response.payload() : encode_api_error(response.error()), out);
}

std::string encode_response(const RpcResponse& response) {
  std::string out;
  encode_response(response, out);
  return out;
}

tl::expected<RpcResponse, std::string> decode_response(std::string_view body) {
  cbor::Reader reader(body);
  ResponseState state;
  auto read = cbor::read_keyed_map(reader, [&](std::string_view key) -> cbor::Result<void> {
    if (key == STATUS_KEY) {
      return read_status(reader, state);
    }
    if (key == PAYLOAD_KEY) {
      return read_payload(reader, state);
    }
    // Skipped, but still read whole: a value that breaks the rules fails the body.
    auto skipped = cbor::read_item(reader, 2, cbor::Tags::Keep);
    return skipped ? cbor::Result<void>{} : fail(std::move(skipped.error()));
  });
  if (!read) {
    return tl::unexpected(std::move(read.error()));
  }
  return finish_response(state);
}

RpcResponse make_response(tl::expected<cbor::Value, ApiError> result) {
  if (!result) {
    return RpcResponse::err(std::move(result.error()));
  }
  return RpcResponse::ok(std::move(*result));
}

namespace {

cbor::Result<void> read_status(cbor::Reader& reader, ResponseState& state) {
  if (state.ok) {
    return fail("response holds \"status\" twice");
  }
  auto head = reader.next_untagged();
  if (!head) {
    return fail(std::move(head.error()));
  }
  auto status = cbor::short_string(*head);
  if (!status) {
    return fail("\"status\": " + status.error());
  }
  if (*status != STATUS_OK && *status != STATUS_ERR) {
    return fail("\"status\" is neither \"ok\" nor \"err\"");
  }
  state.ok = *status == STATUS_OK;
  return {};
}

// Once the status is known the payload is read straight into its final form; before that it
// can only be held as a tree, which keeps no tags.
cbor::Result<void> read_payload(cbor::Reader& reader, ResponseState& state) {
  if (state.payload_seen) {
    return fail("response holds \"payload\" twice");
  }
  state.payload_seen = true;
  if (!state.ok) {
    auto tree = cbor::read_item(reader, 2, cbor::Tags::Refuse);
    if (!tree) {
      return fail("payload before status: " + tree.error());
    }
    state.buffered = std::move(*tree);
    return {};
  }
  if (*state.ok) {
    auto payload = cbor::read_item(reader, 2, cbor::Tags::Keep);
    if (!payload) {
      return fail(std::move(payload.error()));
    }
    state.response = RpcResponse::ok(std::move(*payload));
    return {};
  }
  auto error = decode_api_error(reader, 2);
  if (!error) {
    return fail(std::move(error.error()));
  }
  state.response = RpcResponse::err(std::move(*error));
  return {};
}

cbor::Result<RpcResponse> finish_response(ResponseState& state) {
  if (!state.ok) {
    return fail("response without \"status\"");
  }
  if (!state.payload_seen) {
    return fail("response without \"payload\"");
  }
  if (state.response) {
    return std::move(*state.response);
  }
  if (*state.ok) {
    return RpcResponse::ok(std::move(*state.buffered));
  }
  auto error = decode_buffered_api_error(*state.buffered);
  if (!error) {
    return fail(std::move(error.error()));
  }
  return RpcResponse::err(std::move(*error));
}

}  // namespace

}  // namespace velta
