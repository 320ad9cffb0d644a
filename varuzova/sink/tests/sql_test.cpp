/*
 * Checks the SQL text and the parameter values that a search condition is turned into, and the
 * conversion between a list and its blank-separated column text. Each case builds a filter tree,
 * renders it with filter_sql or build_search_sql and compares the whole text, so one changed blank
 * or parenthesis fails it. Text and values belong together: placeholder ?N stands for the Nth
 * element of the parameter list, to which filter_sql appends as it writes. No database is opened.
 */
#include "varuzova/sink/sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace varuzova {
namespace {

using namespace filter;
using Params = std::vector<SqlValue>;

// Ends right after WHERE and a blank, so a test appends the condition and then the ORDER BY part
// without adding anything between them.
constexpr std::string_view SELECT =
    R"(SELECT uuid, timestamp, source, tags, level, message, payloads FROM "log" WHERE )";

runtime::Uuid sample_uuid() {
  // Dereferenced unchecked, so the literal must parse. It is already lower-case and hyphenated,
  // which lets the tests expect the same text as the bound value.
  return *runtime::Uuid::parse("0190a6f2-7b3c-7d4e-8f00-0123456789ab");
}

SearchFilter all(std::vector<SearchFilter> filters) { return All{std::move(filters)}; }
SearchFilter any(std::vector<SearchFilter> filters) { return Any{std::move(filters)}; }
// Not holds its operand through a Box, since a filter type cannot contain itself by value.
SearchFilter negate(SearchFilter inner) { return Not{Box<SearchFilter>(std::move(inner))}; }

TEST(BuildSearchSql, TheWorkedExample) {
  const SearchCondition condition{
      .filter = all({SourceContains{"app"}, HasTag{"x"}}), .rev = true, .from = 0, .limit = 50};
  const SearchSql sql = build_search_sql(condition);
  // "app" is bound as "%app%", wildcards included, while "x" is bound bare because the wildcards
  // of a tag stand in the SQL. The blanks put around the column make a tag match only as a whole
  // item: tags "x y" become " x y " and contain " x ", tags "xy" do not. Ordering by rowid as well
  // settles equal timestamps, so that pages cut by LIMIT and OFFSET follow one fixed order.
  EXPECT_EQ(sql.text,
            std::string(SELECT) +
                R"((source LIKE ?1 ESCAPE '\' AND (' ' || tags || ' ' LIKE '% ' || ?2 || ' %')))"
                R"( ORDER BY timestamp DESC, rowid DESC LIMIT 50 OFFSET 0)");
  EXPECT_EQ(sql.params, (Params{std::string("%app%"), std::string("x")}));
}

TEST(BuildSearchSql, OrderAndWindowAreWrittenAsUnsignedNumbers) {
  struct Case {
    bool rev;
    std::uint64_t from;
    std::uint64_t limit;
    std::string ending;
  };
  // UINT64_MAX must come out as 18446744073709551615; a detour through a signed 64-bit number
  // would print -1.
  const std::vector<Case> cases = {
      {false, 0, 0, " ORDER BY timestamp ASC, rowid ASC LIMIT 0 OFFSET 0"},
      {true, 7, 4096, " ORDER BY timestamp DESC, rowid DESC LIMIT 4096 OFFSET 7"},
      {false, UINT64_MAX, 1,
       " ORDER BY timestamp ASC, rowid ASC LIMIT 1 OFFSET 18446744073709551615"},
      {true, 1, UINT64_MAX,
       " ORDER BY timestamp DESC, rowid DESC LIMIT 18446744073709551615 OFFSET 1"},
  };
  for (const auto& c : cases) {
    const SearchSql sql =
        build_search_sql({.filter = all({}), .rev = c.rev, .from = c.from, .limit = c.limit});
    // An empty All still writes a condition, 1=1, so WHERE is never left bare. The window is part
    // of the text and adds no parameter.
    EXPECT_EQ(sql.text, std::string(SELECT) + "1=1" + c.ending);
    EXPECT_TRUE(sql.params.empty());
  }
}

TEST(FilterSql, EachVariantsTextAndValues) {
  struct Case {
    std::string name;
    SearchFilter filter;
    std::string text;
    Params params;
  };
  // A list without members becomes the neutral value of its operator: AND over nothing is true
  // (1=1), OR over nothing is false (1=0). In the SourceContains case the backslash has to be
  // doubled before % and _ are escaped, or the backslashes added for those two would be doubled as
  // well.
  const std::vector<Case> cases = {
      {"empty All", all({}), "1=1", {}},
      {"empty Any", any({}), "1=0", {}},
      {"one-member All keeps its parentheses",
       all({HasTag{"a"}}),
       R"(((' ' || tags || ' ' LIKE '% ' || ?1 || ' %')))",
       {std::string("a")}},
      {"one-member Any keeps its parentheses", any({all({})}), "(1=1)", {}},
      {"Any joins with OR",
       any({HasTag{"a"}, all({})}),
       R"(((' ' || tags || ' ' LIKE '% ' || ?1 || ' %') OR 1=1))",
       {std::string("a")}},
      {"Not", negate(any({})), "(NOT 1=0)", {}},
      {"HasUuid as lower-case hyphenated text",
       HasUuid{sample_uuid()},
       "uuid = ?1",
       {std::string("0190a6f2-7b3c-7d4e-8f00-0123456789ab")}},
      {"TimestampBetween",
       TimestampBetween{INT64_MIN, INT64_MAX},
       "(timestamp BETWEEN ?1 AND ?2)",
       {std::int64_t{INT64_MIN}, std::int64_t{INT64_MAX}}},
      {"LevelBetween widens with its sign",
       LevelBetween{INT32_MIN, -1},
       "(level BETWEEN ?1 AND ?2)",
       {std::int64_t{INT32_MIN}, std::int64_t{-1}}},
      {"SourceContains escapes backslash, then % and _",
       SourceContains{"50%_off\\"},
       R"(source LIKE ?1 ESCAPE '\')",
       {std::string(R"(%50\%\_off\\%)")}},
      {"SourceContains of the empty text matches any source",
       SourceContains{""},
       R"(source LIKE ?1 ESCAPE '\')",
       {std::string("%%")}},
      {"HasTag leaves wildcards alone",
       HasTag{"%_\\"},
       R"((' ' || tags || ' ' LIKE '% ' || ?1 || ' %'))",
       {std::string("%_\\")}},
  };
  for (const auto& c : cases) {
    // A fresh list for each case, since the numbering goes on from whatever the list already
    // holds.
    Params params;
    EXPECT_EQ(filter_sql(c.filter, params), c.text) << c.name;
    EXPECT_EQ(params, c.params) << c.name;
  }
}

TEST(FilterSql, NumbersFollowThePlaceholdersThroughNestedTrees) {
  // The numbers follow the order of the text, whatever the depth: the timestamps take ?1 and ?2,
  // the identifier ?3, the levels ?4 and ?5. The empty All binds nothing, so the tag comes next
  // with ?6.
  const SearchFilter tree = negate(
      any({TimestampBetween{1, 2}, all({HasUuid{sample_uuid()}, negate(LevelBetween{-5, 7})}),
           all({}), HasTag{"t"}}));
  Params params;
  EXPECT_EQ(filter_sql(tree, params),
            "(NOT ((timestamp BETWEEN ?1 AND ?2) OR (uuid = ?3 AND (NOT (level BETWEEN ?4 AND ?5)))"
            R"( OR 1=1 OR (' ' || tags || ' ' LIKE '% ' || ?6 || ' %'))))");
  EXPECT_EQ(params, (Params{std::int64_t{1}, std::int64_t{2},
                            std::string("0190a6f2-7b3c-7d4e-8f00-0123456789ab"), std::int64_t{-5},
                            std::int64_t{7}, std::string("t")}));
}

// `count` members whose text has no parentheses of its own: SourceContains 1, 2, ...
std::vector<SearchFilter> numbered_sources(int count) {
  std::vector<SearchFilter> members;
  // Member i searches for the decimal text of i, so in a list that starts empty it owns
  // placeholder ?i and a misplaced member shows up in both text and values.
  for (int i = 1; i <= count; ++i) members.push_back(SourceContains{std::to_string(i)});
  return members;
}

// The plain chain of the texts of members `first` to `last`, joined with `separator`.
std::string chain_of_sources(int first, int last, std::string_view separator) {
  std::string text;
  for (int i = first; i <= last; ++i) {
    // The separator goes only between members, so the range 65 to 65 yields a single term and its
    // separator may be empty.
    if (i > first) text.append(separator);
    text.append("source LIKE ?" + std::to_string(i) + R"( ESCAPE '\')");
  }
  return text;
}

Params values_of_sources(int count) {
  Params params;
  // Digits need no escaping, so member 7 is expected as plain "%7%".
  for (int i = 1; i <= count; ++i) params.push_back("%" + std::to_string(i) + "%");
  return params;
}

TEST(FilterSql, ListsBeyondSixtyFourMembersAreWrittenInGroups) {
  struct Case {
    std::string name;
    SearchFilter filter;
    int members;
    std::string text;
  };
  // The cases sit on both sides of the limit of 64. SQLite parses a plain chain into a tree about
  // as deep as the chain is long and limits that depth; groups keep the tree shallow. A leftover
  // group of one still gets its parentheses.
  const std::vector<Case> cases = {
      {"Any of 64 is one chain", any(numbered_sources(64)), 64,
       "(" + chain_of_sources(1, 64, " OR ") + ")"},
      {"Any of 65: a group of 64 and a group of one", any(numbered_sources(65)), 65,
       "((" + chain_of_sources(1, 64, " OR ") + ") OR (" + chain_of_sources(65, 65, "") + "))"},
      {"All of 130: groups of 64, 64 and 2", all(numbered_sources(130)), 130,
       "((" + chain_of_sources(1, 64, " AND ") + ") AND (" + chain_of_sources(65, 128, " AND ") +
           ") AND (" + chain_of_sources(129, 130, " AND ") + "))"},
  };
  for (const auto& c : cases) {
    Params params;
    EXPECT_EQ(filter_sql(c.filter, params), c.text) << c.name;
    EXPECT_EQ(params, values_of_sources(c.members)) << c.name;
  }
}

// Past 64 times 64 members the groups are grouped in turn; without the parentheses the text is
// still the plain chain in member order.
TEST(FilterSql, AVeryLongListIsGroupedAgainAndKeepsItsOrder) {
  Params params;
  // 4097 is 64 times 64 plus 1: the first grouping gives 65 groups, one too many for a single
  // chain, so they are grouped once more.
  const std::string text = filter_sql(any(numbered_sources(4097)), params);
  std::string flat;
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for (char c : text) {
    // Dropping the parentheses loses nothing else, because these members have none of their own.
    if (c == '(') deepest = std::max(deepest, ++depth);
    if (c == ')') --depth;
    if (c != '(' && c != ')') flat.push_back(c);
  }
  EXPECT_EQ(flat, chain_of_sources(1, 4097, " OR "));
  // The outermost pair, a group of groups and a group of members.
  EXPECT_EQ(deepest, 3u);
  EXPECT_EQ(params, values_of_sources(4097));
  // The last group, left alone at the second grouping, is not wrapped again: one parenthesis opens
  // before it and only two close after it.
  EXPECT_TRUE(text.ends_with(R"( OR (source LIKE ?4097 ESCAPE '\')))"));
}

TEST(FilterSql, ContinuesTheNumberingOfAListAlreadyStarted) {
  Params params{std::string("earlier")};
  // The number comes from the size of the list, not from a count that starts anew with the call.
  EXPECT_EQ(filter_sql(SourceContains{"x"}, params), R"(source LIKE ?2 ESCAPE '\')");
  EXPECT_EQ(params, (Params{std::string("earlier"), std::string("%x%")}));
}

TEST(ListColumn, SplitKeepsEveryPieceAndTheEmptyTextIsNoItem) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  // A text with n blanks splits into n + 1 pieces, empty ones included, so " " gives two empty
  // items. The empty text is the exception: it gives no item instead of one empty item.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"facility:user x", {"facility:user", "x"}},
      {" ", {"", ""}},
      {"a  b", {"a", "", "b"}},
      {" a ", {"", "a", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_list(c.text), c.items) << '"' << c.text << '"';
    EXPECT_EQ(join_list(c.items), c.text) << '"' << c.text << '"';
  }
}

TEST(ListColumn, ABlankInsideAnItemIsTheSeparator) {
  // The column has no escape for a blank, so the border between items is lost on joining and one
  // item comes back as two.
  EXPECT_EQ(join_list({"a b"}), join_list({"a", "b"}));
  EXPECT_EQ(split_list(join_list({"a b"})), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace varuzova
