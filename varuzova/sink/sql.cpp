#include "varuzova/sink/sql.h"

#include <algorithm>
#include <span>

namespace varuzova {

namespace {

constexpr std::string_view SELECT_FROM_LOG =
    "SELECT uuid, timestamp, source, tags, level, message, payloads FROM \"log\"";
constexpr std::string_view WHERE = " WHERE ";
// Entries stored within one millisecond tie on the timestamp; the rowid, the order the rows were
// stored in, then decides in the same direction, so that a window of the answer never cuts a tie
// at random.
constexpr std::string_view ORDER_BY_ASC = " ORDER BY timestamp ASC, rowid ASC ";
constexpr std::string_view ORDER_BY_DESC = " ORDER BY timestamp DESC, rowid DESC ";
constexpr std::string_view MATCH_EVERY_ROW = "1=1";
constexpr std::string_view MATCH_NO_ROW = "1=0";
constexpr std::string_view AND = " AND ";
constexpr std::string_view OR = " OR ";

// SQLite builds a list joined with one operator as a chain of nodes as deep as the list is long,
// and refuses a statement whose expression tree is deeper than 1000. A list longer than this is
// therefore written as parenthesised groups of at most this many members each, which keeps the
// chain short; shorter lists, the ones people write by hand, keep their plain text.
constexpr std::size_t MAX_CHAIN = 64;

std::string write_filter(const SearchFilter& filter, std::vector<SqlValue>& params);
std::string limit_clause(std::uint64_t limit, std::uint64_t from);
std::string escape_like_literal(std::string_view text);

}  // namespace

SearchSql build_search_sql(const SearchCondition& condition) {
  SearchSql sql;
  sql.text.append(SELECT_FROM_LOG);
  sql.text.append(WHERE);
  sql.text.append(filter_sql(condition.filter, sql.params));
  sql.text.append(condition.rev ? ORDER_BY_DESC : ORDER_BY_ASC);
  sql.text.append(limit_clause(condition.limit, condition.from));
  return sql;
}

std::string filter_sql(const SearchFilter& filter, std::vector<SqlValue>& params) {
  return write_filter(filter, params);
}

std::string join_list(const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(items[i]);
  }
  return joined;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  for (;;) {
    const std::size_t blank = text.find(' ');
    items.emplace_back(text.substr(0, blank));
    if (blank == std::string_view::npos) return items;
    text.remove_prefix(blank + 1);
  }
}

namespace {

// Walks the tree depth first, members in list order, so that each value is appended exactly when
// its placeholder is written and ?n always names the n-th value.
class FilterWriter {
 public:
  explicit FilterWriter(std::vector<SqlValue>& params) : params_(params) {}

  std::string operator()(const filter::All& all) {
    return all.filters.empty() ? std::string(MATCH_EVERY_ROW) : joined(all.filters, AND);
  }
  std::string operator()(const filter::Any& any) {
    return any.filters.empty() ? std::string(MATCH_NO_ROW) : joined(any.filters, OR);
  }
  std::string operator()(const filter::Not& negated) {
    return "(NOT " + write(*negated.filter) + ")";
  }
  std::string operator()(const filter::HasUuid& has) {
    return "uuid = " + placeholder(has.uuid.to_string());
  }
  // The low bound is taken first on a line of its own: the operands of + have no fixed order of
  // evaluation, and the numbering must follow the text.
  std::string operator()(const filter::TimestampBetween& between) {
    std::string low = placeholder(between.low);
    return "(timestamp BETWEEN " + low + " AND " + placeholder(between.high) + ")";
  }
  // The source is matched literally: the escapes make LIKE see every '%', '_' and '\' as itself.
  std::string operator()(const filter::SourceContains& contains) {
    return "source LIKE " + placeholder("%" + escape_like_literal(contains.text) + "%") +
           " ESCAPE '\\'";
  }
  // Unlike the source, the tag is not escaped: '%' and '_' in it act as wildcards.
  std::string operator()(const filter::HasTag& has) {
    return "(' ' || tags || ' ' LIKE '% ' || " + placeholder(has.tag) + " || ' %')";
  }
  std::string operator()(const filter::LevelBetween& between) {
    std::string low = placeholder(std::int64_t{between.low});
    return "(level BETWEEN " + low + " AND " + placeholder(std::int64_t{between.high}) + ")";
  }

  std::string write(const SearchFilter& node) { return std::visit(*this, node.value); }

 private:
  std::string joined(const std::vector<SearchFilter>& members, std::string_view separator) {
    return grouped(std::span(members), separator);
  }

  // The members split in order into at most MAX_CHAIN consecutive groups, each written the same
  // way, so that both the chain at every level and the number of levels stay small. The groups
  // are as full as they can be (powers of MAX_CHAIN), and AND and OR do not care how their
  // operands are grouped; member order, and with it the numbering, stays that of the list.
  std::string grouped(std::span<const SearchFilter> members, std::string_view separator) {
    std::size_t group = 1;
    while (group * MAX_CHAIN < members.size()) group *= MAX_CHAIN;
    std::string text = "(";
    for (std::size_t first = 0; first < members.size(); first += group) {
      if (first > 0) text.append(separator);
      const std::size_t count = std::min(group, members.size() - first);
      text.append(group == 1 ? write(members[first])
                             : grouped(members.subspan(first, count), separator));
    }
    text.push_back(')');
    return text;
  }

  std::string placeholder(SqlValue value) {
    params_.push_back(std::move(value));
    return "?" + std::to_string(params_.size());
  }

  std::vector<SqlValue>& params_;
};

std::string limit_clause(std::uint64_t limit, std::uint64_t from) {
  return "LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(from);
}

// One pass gives what doubling every backslash first and then escaping '%' and '_' gives: an
// escape that was added is never escaped again.
std::string escape_like_literal(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string write_filter(const SearchFilter& filter, std::vector<SqlValue>& params) {
  return FilterWriter(params).write(filter);
}

}  // namespace

}  // namespace varuzova
