#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "varuzova/api/protocol.h"
#include "varuzova/log_entry.h"

namespace varuzova::api {

// The success document (the reply body as it will be sent), or the error to send.
using ApiReply = tl::expected<std::vector<std::uint8_t>, CallError>;

// {"value": entry document} or {"value": null}.
ApiReply reply_entry(const std::optional<LogEntry>& entry);
// {"value": [entry documents in list order]}. A list whose document would not fit in one frame
// cannot be built: BadRequest.
ApiReply reply_entries(const std::vector<LogEntry>& entries);

// The entry as a BSON document: "uuid", "timestamp", "source", "tags", "level", "message",
// "payloads", in this order. Nothing when the encoder fails.
std::optional<std::vector<std::uint8_t>> entry_to_document(const LogEntry& entry);

// Appends the reply body to `buffer`: a success document unchanged, an error as
// {"error": identifier}. A success body longer than MAX_BODY_SIZE cannot be framed (its length
// would not fit the 16-bit field and the client would fall out of step), so it is written as
// BadRequest instead. False only when the encoder fails.
bool encode_reply(const ApiReply& reply, std::vector<std::uint8_t>& buffer);

}  // namespace varuzova::api
