/*
 * Runs the SQLite sink on real database files in temporary directories. Tests write and read
 * through the sink's coroutines, and use a second plain connection to prepare tables, to look at
 * what was stored or to hold a lock. After a successful open the sink shows trouble only as
 * missing data (a lost insert, no entry, an empty search), so the tests judge a write by reading
 * back. The search tests share eight rows, which their cases name by timestamp.
 */
#include "varuzova/sink/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/tests/test_support.h"
#include "tests/support/temp_dir.h"
#include "varuzova/api/protocol.h"

namespace varuzova {
namespace {

using namespace filter;
using runtime::Uuid;
using runtime::testing::run;

// A fresh directory per test, removed with what the test left in it.
using test_support::TempDir;

// A second, independent connection, as another process would have one.
class Peer {
 public:
  // A failed open is recorded without stopping, since gtest's ASSERT macros return a value-less
  // return and cannot be used in a constructor. The create flag lets a test lay out the table
  // before the sink first sees the file.
  explicit Peer(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "peer cannot open " << path;
    }
  }
  // Closing a null handle does nothing, so this also holds when the open made none.
  ~Peer() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    // The text comes from SQLite's own allocator and must go back through sqlite3_free, which
    // ignores null when there was no error.
    sqlite3_free(message);
  }

  // Every row as its values' text, NULL as "NULL".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    char* message = nullptr;
    // SQLite takes a plain function pointer, so the lambda captures nothing and reaches the result
    // through the void pointer, which is &out below. It runs once per row, and returning anything
    // but 0 would abort the query.
    auto collect = [](void* sink, int n, char** values, char**) {
      auto* rows = static_cast<std::vector<std::vector<std::string>>*>(sink);
      rows->emplace_back();
      for (int i = 0; i < n; ++i) rows->back().push_back(values[i] ? values[i] : "NULL");
      return 0;
    };
    if (sqlite3_exec(db_, sql.c_str(), collect, &out, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The same two arguments give the same identifier, so a test can name a row again without keeping
// its UUID. The tag tells apart identifiers of the same millisecond.
Uuid uuid_at(std::int64_t millis, std::uint8_t tag) {
  return runtime::uuid_v7_from(millis, {tag, 1, 2, 3, 4, 5, 6, 7, 8, 9});
}

// Values likely to be damaged on the way: a negative timestamp, the lowest level, quotes and
// multi-byte UTF-8. The list items contain no blank, because one would come back as two items and
// break the comparison. The identifier's time differs from the entry's timestamp, so neither can
// stand in for the other.
LogEntry full_entry() {
  return LogEntry{.uuid = uuid_at(1700000000123, 1),
                  .timestamp = -1700000000123,
                  .source = "Syslog/host/app «ü»",
                  .tags = {"facility:user", "x", "émoji✓"},
                  .level = INT32_MIN,
                  .message = "a message\twith 'quotes' and \"more\" and a NUL-free ✓",
                  .payloads = {"p1", "p2"}};
}

// Returns null after recording the failure, so callers check the pointer before using it. The
// default threshold lets every level through.
std::shared_ptr<Sink> open_sink(const std::string& path, std::int32_t min_level = INT32_MIN) {
  auto sink = open_sqlite_sink({.path = path, .min_level = min_level});
  if (!sink) {
    ADD_FAILURE() << "open failed: " << sink.error().message;
    return nullptr;
  }
  return *sink;
}

TEST(SqliteOpen, CreatesTheTableWithItsSevenColumns) {
  TempDir dir;
  // The sink is a temporary, gone at the end of this statement, so the peer sees what the open
  // alone left in the file.
  ASSERT_TRUE(open_sink(dir / "log.db"));
  Peer peer(dir / "log.db");
  // cid, name, type, notnull, default, pk
  const std::vector<std::vector<std::string>> expected = {
      {"0", "uuid", "TEXT", "0", "NULL", "1"},     {"1", "timestamp", "INTEGER", "1", "NULL", "0"},
      {"2", "source", "TEXT", "1", "NULL", "0"},   {"3", "tags", "TEXT", "1", "NULL", "0"},
      {"4", "level", "INTEGER", "1", "NULL", "0"}, {"5", "message", "TEXT", "1", "NULL", "0"},
      {"6", "payloads", "TEXT", "1", "NULL", "0"},
  };
  EXPECT_EQ(peer.rows("PRAGMA table_info(log)"), expected);
  // Only the primary key's own index.
  EXPECT_EQ(peer.rows("SELECT count(*) FROM sqlite_master WHERE type = 'index'"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(SqliteOpen, ReopeningKeepsWhatIsStored) {
  TempDir dir;
  const LogEntry entry = full_entry();
  run([&]() -> Task<void> {
    auto first = open_sink(dir / "log.db");
    // gtest's own ASSERT macros contain a plain return, which a coroutine may not have; hence the
    // CO_ form inside coroutines.
    CO_ASSERT_TRUE(first);
    co_await first->write_entry(entry);
    // The first sink is still open here. The second open has to accept the existing table and see
    // a row that the first has already committed.
    auto second = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(co_await second->read_entry(entry.uuid), entry);
  });
}

TEST(SqliteOpen, FailuresAreInvalidDataWithSqlitesText) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a-directory");
  {
    // The block closes the stream, so the bytes are in the file before SQLite opens it.
    std::ofstream junk(dir / "junk.db");
    junk << std::string(4096, 'j');
  }
  struct Case {
    std::string path;
    std::string message;
  };
  // The explicit length keeps the NULs in the path; a C string would end after "abc" and name
  // another file. The position counts from 0 and gives the first NUL. SQLite does not create
  // missing directories. It reads a file's header only when first needed, so the junk file fails
  // after the handle was opened, and its message carries no path.
  const std::vector<Case> cases = {
      {std::string("abc\0def\0", 8), "nul byte found in provided data at position: 3"},
      {dir / "missing/log.db", "unable to open database file: " + (dir / "missing/log.db").string()},
      {dir / "a-directory", "unable to open database file: " + (dir / "a-directory").string()},
      {dir / "junk.db", "file is not a database"},
  };
  for (const auto& c : cases) {
    auto sink = open_sqlite_sink({.path = c.path, .min_level = 0});
    ASSERT_FALSE(sink) << c.path;
    EXPECT_EQ(sink.error().kind, runtime::ErrorKind::InvalidData) << c.path;
    EXPECT_EQ(sink.error().message, c.message);
  }
}

TEST(SqliteOpen, AcceptsUriFileNames) {
  TempDir dir;
  const LogEntry entry = full_entry();
  run([&]() -> Task<void> {
    auto sink = open_sink("file:" + (dir / "uri.db").string() + "?cache=private");
    CO_ASSERT_TRUE(sink);
    co_await sink->write_entry(entry);
    EXPECT_EQ(co_await sink->read_entry(entry.uuid), entry);
  });
  // The round trip would also succeed if the whole URI were taken as a file name. Only the file
  // under its plain name shows that the URI was parsed.
  EXPECT_TRUE(std::filesystem::exists(dir / "uri.db"));
}

TEST(SqliteOpen, AReadOnlyDatabaseLosesInsertsButStillAnswers) {
  TempDir dir;
  const LogEntry stored = full_entry();
  LogEntry refused = full_entry();
  // A new identifier, so that the insert is lost to the read-only mode and not to the primary key.
  refused.uuid = uuid_at(5, 5);
  run([&]() -> Task<void> {
    // The writable sink comes first because it creates the file and the table, neither of which a
    // read-only connection could make.
    auto writer = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(writer);
    co_await writer->write_entry(stored);
    // Read-only by the URI, since root would write through any file mode.
    auto reader = open_sink("file:" + (dir / "log.db").string() + "?mode=ro");
    CO_ASSERT_TRUE(reader);
    co_await reader->write_entry(refused);
    EXPECT_EQ(co_await reader->read_entry(refused.uuid), std::nullopt);
    EXPECT_EQ(co_await reader->read_entry(stored.uuid), stored);
    EXPECT_EQ(co_await reader->search_entries({.filter = All{}, .limit = 10}),
              std::vector<Uuid>{stored.uuid});
  });
}

TEST(SqliteSink, RoundTripOfEverySevenFields) {
  TempDir dir;
  const LogEntry entry = full_entry();
  run([&]() -> Task<void> {
    auto sink = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(sink);
    co_await sink->write_entry(entry);
    EXPECT_EQ(co_await sink->read_entry(entry.uuid), entry);
    EXPECT_EQ(co_await sink->read_entry(uuid_at(1, 1)), std::nullopt);
  });
  // Looks past the sink at the stored form. A change of column format that writing and reading
  // share would pass the round trip above and still show here, as would numbers kept as text.
  Peer peer(dir / "log.db");
  EXPECT_EQ(
      peer.rows("SELECT uuid, typeof(timestamp), timestamp, tags, typeof(level), level, payloads "
                "FROM log"),
      (std::vector<std::vector<std::string>>{{entry.uuid.to_string(), "integer", "-1700000000123",
                                              "facility:user x émoji✓", "integer", "-2147483648",
                                              "p1 p2"}}));
}

TEST(SqliteSink, ListsAreStoredJoinedWithBlanks) {
  TempDir dir;
  struct Case {
    std::vector<std::string> tags;
    std::string column;
    std::vector<std::string> read_back;
  };
  // Each list is given with its column text and what comes back. An item with a blank returns as
  // two, while empty items at either end survive, since " x " splits into three pieces.
  const std::vector<Case> cases = {
      {{}, "", {}},
      {{"a b"}, "a b", {"a", "b"}},
      {{"a", "b"}, "a b", {"a", "b"}},
      {{"", "x", ""}, " x ", {"", "x", ""}},
  };
  run([&]() -> Task<void> {
    auto sink = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(sink);
    std::uint8_t n = 0;
    for (const auto& c : cases) {
      LogEntry entry = full_entry();
      // Every case needs its own identifier, or its insert would be refused as a duplicate.
      entry.uuid = uuid_at(10, ++n);
      entry.tags = c.tags;
      entry.payloads = c.tags;
      co_await sink->write_entry(entry);
      auto read = co_await sink->read_entry(entry.uuid);
      CO_ASSERT_TRUE(read);
      EXPECT_EQ(read->tags, c.read_back) << c.column;
      EXPECT_EQ(read->payloads, c.read_back) << c.column;
      // Opened while the sink is still in use: the row must be committed by the time write_entry
      // completes, or this connection would not see it.
      Peer peer(dir / "log.db");
      EXPECT_EQ(
          peer.rows("SELECT tags, payloads FROM log WHERE uuid = '" + entry.uuid.to_string() + "'"),
          (std::vector<std::vector<std::string>>{{c.column, c.column}}));
    }
  });
}

// The first entry stays whole: the second is neither merged into it nor put in its place. Nothing
// reports the refusal to the writer, so it shows only in the unchanged row and in the final count
// of 2, the first and the third.
TEST(SqliteSink, ADuplicateIdentifierChangesNothing) {
  TempDir dir;
  const LogEntry first = full_entry();
  LogEntry second = full_entry();
  second.message = "the same identifier again";
  second.timestamp = 42;
  run([&]() -> Task<void> {
    auto sink = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(sink);
    co_await sink->write_entry(first);
    co_await sink->write_entry(second);
    EXPECT_EQ(co_await sink->read_entry(first.uuid), first);
    // The sink goes on storing after the refused insert.
    LogEntry third = full_entry();
    third.uuid = uuid_at(3, 3);
    co_await sink->write_entry(third);
    EXPECT_EQ(co_await sink->read_entry(third.uuid), third);
  });
  Peer peer(dir / "log.db");
  EXPECT_EQ(peer.rows("SELECT count(*) FROM log"), (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST(SqliteSink, MinLevelIsInclusive) {
  struct Case {
    std::int32_t min_level;
    std::int32_t level;
    bool stored;
  };
  // An entry is stored when its level is at least min_level: with 100, level 100 passes and 99
  // does not. The pairs at the ends of the 32-bit range would expose a comparison that overflows,
  // such as one by subtraction.
  const std::vector<Case> cases = {
      {100, 100, true},
      {100, 99, false},
      {100, INT32_MAX, true},
      {-100, -101, false},
      {0, 0, true},
      {INT32_MIN, INT32_MIN, true},
      {INT32_MAX, INT32_MAX - 1, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogEntry entry = full_entry();
    entry.level = c.level;
    run([&]() -> Task<void> {
      auto sink = open_sink(dir / "log.db", c.min_level);
      CO_ASSERT_TRUE(sink);
      co_await sink->write_entry(entry);
      EXPECT_EQ((co_await sink->read_entry(entry.uuid)).has_value(), c.stored)
          << c.min_level << " " << c.level;
    });
  }
}

TEST(SqliteSink, TheDefaultMinLevelStoresEveryLevel) {
  TempDir dir;
  LogEntry entry = full_entry();
  entry.level = INT32_MIN;
  run([&]() -> Task<void> {
    // Calls the factory directly, since open_sink would pass a threshold of its own. An entry of
    // the lowest possible level gets through only if the default is no higher.
    auto sink = open_sqlite_sink(SqliteSinkConfig{.path = dir / "log.db"});
    CO_ASSERT_TRUE(sink);
    co_await (*sink)->write_entry(entry);
    EXPECT_TRUE((co_await (*sink)->read_entry(entry.uuid)).has_value());
  });
}

// Rows that another writer left in a table of the same name without our column types.
TEST(SqliteSink, ARowThatDoesNotFitReadsAsNone) {
  TempDir dir;
  const std::string good = uuid_at(1, 1).to_string();
  {
    Peer peer(dir / "log.db");
    // Columns in another order, and free of types: read by name, checked by value.
    peer.exec("CREATE TABLE log(payloads, message, level, tags, source, timestamp, uuid)");
  }
  struct Case {
    std::string name;
    std::string values;  // payloads, message, level, tags, source, timestamp
  };
  // Columns without a type have no affinity, so SQLite keeps each literal in its own class: '1'
  // stays text and 1.5 stays real. 2147483648 is one above the highest 32-bit level and
  // -2147483649 one below the lowest. The cast marks the byte 0xff as text without checking it.
  const std::vector<Case> cases = {
      {"a NULL message", "'', NULL, 0, '', 's', 1"},
      {"a blob source", "'', 'm', 0, '', x'41', 1"},
      {"a text timestamp", "'', 'm', 0, '', 's', '1'"},
      {"a real timestamp", "'', 'm', 0, '', 's', 1.5"},
      {"a level beyond 32 bits", "'', 'm', 2147483648, '', 's', 1"},
      {"a level below 32 bits", "'', 'm', -2147483649, '', 's', 1"},
      {"an integer tag column", "'', 'm', 0, 7, 's', 1"},
      {"a payload text that is not UTF-8", "CAST(x'ff' AS TEXT), 'm', 0, '', 's', 1"},
  };
  Peer peer(dir / "log.db");
  // A sound row in the same table, with the highest level that still fits. Reading it shows that
  // the foreign column order is no obstacle, so the failures below come from the values.
  peer.exec("INSERT INTO log VALUES('p q', 'm', 2147483647, 'a', 's', 9, '" + good + "')");
  // Starts at 1 because the sound row already uses tag 1; the bad rows take 2 and up.
  std::uint8_t n = 1;
  std::vector<std::pair<std::string, Uuid>> bad;
  for (const auto& c : cases) {
    const Uuid uuid = uuid_at(1, ++n);
    peer.exec("INSERT INTO log VALUES(" + c.values + ", '" + uuid.to_string() + "')");
    bad.emplace_back(c.name, uuid);
  }
  run([&]() -> Task<void> {
    auto sink = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(sink);
    const LogEntry expected{.uuid = uuid_at(1, 1),
                            .timestamp = 9,
                            .source = "s",
                            .tags = {"a"},
                            .level = INT32_MAX,
                            .message = "m",
                            .payloads = {"p", "q"}};
    EXPECT_EQ(co_await sink->read_entry(uuid_at(1, 1)), expected);
    for (const auto& [name, uuid] : bad) {
      EXPECT_EQ(co_await sink->read_entry(uuid), std::nullopt) << name;
    }
  });
}

TEST(SqliteSink, AnIdentifierThatDoesNotParseFailsTheSearch) {
  TempDir dir;
  {
    Peer peer(dir / "log.db");
    peer.exec("CREATE TABLE log(uuid, timestamp, source, tags, level, message, payloads)");
    peer.exec("INSERT INTO log VALUES('" + uuid_at(1, 1).to_string() +
              "', 1, 's', '', 0, 'm', '')");
    peer.exec("INSERT INTO log VALUES('not-a-uuid', 2, 's', '', 0, 'm', '')");
  }
  run([&]() -> Task<void> {
    auto sink = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(sink);
    // Results come oldest first, so a limit of 1 ends the search before the row with timestamp 2,
    // whose identifier is not a UUID.
    EXPECT_EQ(co_await sink->search_entries({.filter = All{}, .limit = 1}),
              std::vector<Uuid>{uuid_at(1, 1)});
    // The second row is reached: the whole answer is lost, not just that row.
    EXPECT_EQ(co_await sink->search_entries({.filter = All{}, .limit = 2}), std::vector<Uuid>{});
  });
}

TEST(SqliteSink, ATableOfOtherColumnsOpensButAnswersNothing) {
  TempDir dir;
  {
    Peer peer(dir / "log.db");
    peer.exec("CREATE TABLE log(a, b)");
  }
  const LogEntry entry = full_entry();
  run([&]() -> Task<void> {
    auto sink = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(sink);
    // A table named log is accepted as it stands, whatever its columns. The mismatch shows only
    // afterwards: this insert is dropped, the reads find nothing, and the peer counts 0 rows.
    co_await sink->write_entry(entry);
    EXPECT_EQ(co_await sink->read_entry(entry.uuid), std::nullopt);
    EXPECT_EQ(co_await sink->search_entries({.filter = All{}, .limit = 10}), std::vector<Uuid>{});
  });
  Peer peer(dir / "log.db");
  EXPECT_EQ(peer.rows("SELECT count(*) FROM log"), (std::vector<std::vector<std::string>>{{"0"}}));
}

// Eight stored entries with distinct timestamps, so that every order is fixed.
class SqliteSearch : public ::testing::Test {
 protected:
  struct Row {
    std::int64_t timestamp;
    std::string source;
    std::vector<std::string> tags;
    std::int32_t level;
  };

  void SetUp() override {
    // The sources differ in just the characters that LIKE treats specially, and in case. The tag
    // lists {"a b"} and {"a", "b"} are stored alike, so tag searches cannot tell rows 30 and 20
    // apart. Rows 60 and 40 have no tags at all.
    const std::vector<Row> rows = {
        {50, "50%_off", {"%"}, 99},
        {10, "Syslog/host/app", {"facility:user"}, 0},
        {80, "other", {"ab"}, -1},
        {30, "50a_off\\", {"a b"}, -100},
        {60, "VeltaService/web/main", {}, INT32_MIN},
        {20, "x50%_off\\y", {"a", "b"}, 100},
        {70, "50%_OFF\\", {"_"}, INT32_MAX},
        {40, "50%aoff\\", {}, 200},
    };
    sink_ = open_sink(dir_ / "log.db");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use sink_
    // unchecked.
    ASSERT_TRUE(sink_);
    std::uint8_t n = 0;
    // Stored out of timestamp order: the answers' order must come from the query.
    for (const auto& row : rows) {
      LogEntry entry{.uuid = uuid_at(row.timestamp, ++n),
                     .timestamp = row.timestamp,
                     .source = row.source,
                     .tags = row.tags,
                     .level = row.level,
                     .message = "m"};
      by_timestamp_[row.timestamp] = entry.uuid;
      // insert_entry belongs to the concrete sink and is an ordinary call, so no coroutine has to
      // be run here. The cast is valid only as long as open_sqlite_sink returns a SqliteSink.
      static_cast<SqliteSink&>(*sink_).insert_entry(entry);
    }
  }

  std::vector<Uuid> search(SearchCondition condition) {
    std::vector<Uuid> found;
    // The coroutine refers to condition and found in this frame, which is sound because run
    // returns only when it has finished.
    run([&]() -> Task<void> { found = co_await sink_->search_entries(std::move(condition)); });
    return found;
  }

  // Keeps the order of its argument, so comparing with a search result checks the order as well as
  // the selection. A timestamp that no row has makes at() throw, which exposes a mistyped case.
  std::vector<Uuid> at(const std::vector<std::int64_t>& timestamps) {
    std::vector<Uuid> out;
    for (auto t : timestamps) out.push_back(by_timestamp_.at(t));
    return out;
  }

  // Declared before sink_ and therefore destroyed after it, so that the database is closed before
  // its directory is removed.
  TempDir dir_;
  std::shared_ptr<Sink> sink_;
  std::map<std::int64_t, Uuid> by_timestamp_;
};

SearchFilter negate(SearchFilter inner) { return Not{Box<SearchFilter>(std::move(inner))}; }

TEST_F(SqliteSearch, FiltersSelectWhatTheyName) {
  struct Case {
    std::string name;
    SearchFilter filter;
    std::vector<std::int64_t> expected;
  };
  const std::vector<std::int64_t> every = {10, 20, 30, 40, 50, 60, 70, 80};
  const std::vector<Case> cases = {
      {"All []", All{}, every},
      {"Any []", Any{}, {}},
      {"Not(Any [])", negate(Any{}), every},
      {"Not(All [])", negate(All{}), {}},
      {"SourceContains takes % _ and \\ literally (ASCII case ignored)",
       SourceContains{"50%_off\\"},
       {20, 70}},
      {"SourceContains a plain part", SourceContains{"service/web"}, {60}},
      {"HasTag %: every row, also those without tags", HasTag{"%"}, every},
      {"HasTag empty: the rows without tags", HasTag{""}, {40, 60}},
      {"HasTag matches whole items only", HasTag{"b"}, {20, 30}},
      {"HasTag _ is a one-character wildcard", HasTag{"_"}, {20, 30, 50, 70}},
      {"HasUuid", HasUuid{by_timestamp_.at(50)}, {50}},
      {"TimestampBetween includes both bounds", TimestampBetween{20, 40}, {20, 30, 40}},
      {"TimestampBetween of one point", TimestampBetween{50, 50}, {50}},
      {"TimestampBetween reversed", TimestampBetween{40, 20}, {}},
      {"LevelBetween includes both bounds", LevelBetween{0, 100}, {10, 20, 50}},
      {"LevelBetween over the whole scale", LevelBetween{INT32_MIN, INT32_MAX}, every},
      {"LevelBetween reversed", LevelBetween{100, 0}, {}},
      {"All of two", All{{SourceContains{"50"}, LevelBetween{0, INT32_MAX}}}, {20, 40, 50, 70}},
      {"Any of two", Any{{HasTag{"ab"}, TimestampBetween{10, 10}}}, {10, 80}},
      {"Not of a tag", negate(HasTag{"%"}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search({.filter = c.filter, .limit = 100}), at(c.expected)) << c.name;
  }
}

TEST_F(SqliteSearch, OrderAndWindow) {
  struct Case {
    std::string name;
    bool rev;
    std::uint64_t from;
    std::uint64_t limit;
    std::vector<std::int64_t> expected;
  };
  // The offset counts from 0 in the requested order: newest first, from 2 skips 80 and 70 and
  // yields 60 and 50. With eight rows, 7 is the last offset that finds one.
  const std::vector<Case> cases = {
      {"oldest first", false, 0, 3, {10, 20, 30}},
      {"newest first", true, 0, 3, {80, 70, 60}},
      {"from counts in the order asked", true, 2, 2, {60, 50}},
      {"from at the last match", false, 7, 10, {80}},
      {"limit 0", false, 0, 0, {}},
      {"from at the number of matches", false, 8, 10, {}},
      {"from beyond every count", false, UINT64_MAX, 10, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search({.filter = All{}, .rev = c.rev, .from = c.from, .limit = c.limit}),
              at(c.expected))
        << c.name;
  }
}

// Lists far longer than one chain SQLite takes, as a client asking for many entries at once
// sends them: the long Any in particular is an ordinary "fetch these identifiers".
TEST_F(SqliteSearch, LongListsAnswerWhatTheySelect) {
  std::vector<SearchFilter> wanted;
  // These identifiers belong to no row, as their times start at 1000 and the rows end at 80. Three
  // are then replaced by stored ones at the first, a middle and the last place, so a list cut
  // short or a lost group would miss a row. The answer follows the timestamps, not the places in
  // the list.
  for (int i = 0; i < 3000; ++i) wanted.push_back(HasUuid{uuid_at(1000 + i, 200)});
  wanted[0] = HasUuid{by_timestamp_.at(50)};
  wanted[1717] = HasUuid{by_timestamp_.at(20)};
  wanted[2999] = HasUuid{by_timestamp_.at(80)};
  std::vector<SearchFilter> always;
  for (int i = 0; i < 1500; ++i) {
    // Each member is true for every row, in turn without values and with two bound ones, so any
    // row missing from the answer points to the joining or the numbering.
    always.push_back(i % 2 == 0 ? SearchFilter{All{}}
                                : SearchFilter{LevelBetween{INT32_MIN, INT32_MAX}});
  }
  std::vector<SearchFilter> always_then_tag = always;
  always_then_tag.back() = HasTag{"b"};

  EXPECT_EQ(search({.filter = Any{wanted}, .limit = 100}), at({20, 50, 80}));
  EXPECT_EQ(search({.filter = All{always}, .limit = 100}), at({10, 20, 30, 40, 50, 60, 70, 80}));
  EXPECT_EQ(search({.filter = All{always_then_tag}, .limit = 100}), at({20, 30}))
      << "the last of the members still counts";
}

// The deepest trees the query API lets through, in the shapes that weigh most on SQLite's parser:
// a chain of Not, and lists each holding the next list as its last or first member, with enough
// siblings to be written in groups or to make each chain as long as one group. In the API's
// levels the filter itself is level 2, a Not adds one, a list two (its document and its array),
// and a HasTag none.
TEST_F(SqliteSearch, TheDeepestTreesTheApiAcceptsAreAnswered) {
  constexpr std::size_t LEVELS = api::MAX_PARAMS_DEPTH - 2;
  // Each Not flips the answer, so an even count selects the rows tagged b and an odd count all the
  // others. The cases choose their expectation by the parity of LEVELS and stay right if the API's
  // limit changes.
  const auto nots = [](std::size_t count) {
    SearchFilter filter = HasTag{"b"};
    for (std::size_t i = 0; i < count; ++i) filter = negate(std::move(filter));
    return filter;
  };
  const auto lists = [](std::size_t siblings, bool nested_last) {
    SearchFilter filter = HasTag{"b"};
    // A list takes two levels, so half of LEVELS is the number of lists that fit.
    for (std::size_t level = 0; level < LEVELS / 2; ++level) {
      // The siblings are empty All filters, which are true and leave the innermost tag to decide.
      // The nested list adds one member: 64 siblings make 65 and force grouping, 63 make a full
      // single chain, and 129 make three groups.
      std::vector<SearchFilter> members(siblings, All{});
      members.insert(nested_last ? members.end() : members.begin(), std::move(filter));
      filter = All{std::move(members)};
    }
    return filter;
  };
  const std::vector<std::int64_t> tagged = {20, 30};
  const std::vector<std::int64_t> untagged = {10, 40, 50, 60, 70, 80};
  struct Case {
    std::string name;
    SearchFilter filter;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"Not chain at the limit", nots(LEVELS), LEVELS % 2 == 0 ? tagged : untagged},
      {"Not chain one short of it", nots(LEVELS - 1), LEVELS % 2 == 0 ? untagged : tagged},
      {"lists of 65, nested last", lists(64, true), tagged},
      {"lists of 64, nested first", lists(63, false), tagged},
      {"lists of 130, nested last", lists(129, true), tagged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search({.filter = c.filter, .limit = 100}), at(c.expected)) << c.name;
  }
}

TEST(SqliteSearchEmpty, AnEmptyTableAnswersNothing) {
  TempDir dir;
  run([&]() -> Task<void> {
    auto sink = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(sink);
    EXPECT_EQ(co_await sink->search_entries({.filter = All{}, .limit = 10}), std::vector<Uuid>{});
  });
}

TEST(SqliteSearchEmpty, ATreeTooDeepForSqliteAnswersNothing) {
  TempDir dir;
  SearchFilter deep = HasTag{"a"};
  for (int i = 0; i < 1200; ++i) deep = negate(std::move(deep));
  run([&]() -> Task<void> {
    auto sink = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(sink);
    LogEntry entry = full_entry();
    entry.tags = {"b"};
    co_await sink->write_entry(entry);
    EXPECT_EQ(co_await sink->search_entries({.filter = deep, .limit = 10}), std::vector<Uuid>{});
    // The same tree, shallow enough, finds the entry: the depth alone made the difference.
    SearchFilter shallow = negate(HasTag{"a"});
    EXPECT_EQ(co_await sink->search_entries({.filter = shallow, .limit = 10}),
              std::vector<Uuid>{entry.uuid});
  });
}

// Waits out the whole busy time-out of five seconds: the lock has to outlast it.
TEST(SqliteSearchLocked, ALockHeldPastTheBusyTimeOutAnswersNothing) {
  TempDir dir;
  const LogEntry entry = full_entry();
  run([&]() -> Task<void> {
    auto sink = open_sink(dir / "log.db");
    CO_ASSERT_TRUE(sink);
    // Stored before the lock is taken, so the empty answer below cannot come from an empty table.
    co_await sink->write_entry(entry);
    Peer peer(dir / "log.db");
    // An exclusive transaction keeps other connections even from reading, unless the database uses
    // a write-ahead log.
    peer.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(co_await sink->search_entries({.filter = All{}, .limit = 10}), std::vector<Uuid>{});
    peer.exec("COMMIT");
    // The same sink answers once the lock is gone, so a time-out costs one search and not the
    // connection.
    EXPECT_EQ(co_await sink->search_entries({.filter = All{}, .limit = 10}),
              std::vector<Uuid>{entry.uuid});
  });
}

}  // namespace
}  // namespace varuzova
