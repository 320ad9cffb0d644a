#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varuzova/search.h"

namespace varuzova {

// One bound value of a search; the value at list position n (from 1) is bound to ?n.
using SqlValue = std::variant<std::int64_t, std::string>;

struct SearchSql {
  std::string text;
  std::vector<SqlValue> params;

  bool operator==(const SearchSql&) const = default;
};

// The one query a search runs: every value of the condition travels as a numbered parameter;
// only `limit` and `from`, plain unsigned numbers, are written into the text.
SearchSql build_search_sql(const SearchCondition& condition);

// The condition text of one filter tree; its values are appended to `params`, numbered in the
// order their placeholders stand in the text.
std::string filter_sql(const SearchFilter& filter, std::vector<SqlValue>& params);

// The column form of the tag and payload lists: the items joined with one blank, unescaped.
std::string join_list(const std::vector<std::string>& items);

// The inverse as far as it goes: split at every blank, keeping empty pieces; the empty text is
// the empty list. A blank inside an item comes back as two items.
std::vector<std::string> split_list(std::string_view text);

}  // namespace varuzova
