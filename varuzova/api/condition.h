#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <optional>

#include "runtime/uuid.h"
#include "varuzova/api/protocol.h"
#include "varuzova/search.h"

namespace varuzova::api {

// The direct path: decodes the value that `element` stands on straight from the request,
// reading only what the rules need. `level` is how deep that value lies inside "params" (the
// value of "params" itself is level 1); a document or array deeper than MAX_PARAMS_DEPTH
// refuses.
std::optional<SearchCondition> read_search_condition(const bson_iter_t& element);
std::optional<SearchFilter> read_search_filter(const bson_iter_t& element, std::size_t level);

// The buffered path: decodes from the tree read beforehand, which is already bounded in depth.
std::optional<SearchCondition> read_search_condition(const BsonNode& value);
std::optional<SearchFilter> read_search_filter(const BsonNode& value);

// An entry identifier (the "params" of ReadEntry, the payload of HasUuid). Direct path: a
// 16-byte binary of subtype 0x00, or an array of 16 integers from 0 to 255. Buffered path: the
// same binary, or UUID text in one of its four forms.
std::optional<runtime::Uuid> read_uuid(const bson_iter_t& element);
std::optional<runtime::Uuid> read_uuid(const BsonNode& value);

}  // namespace varuzova::api
