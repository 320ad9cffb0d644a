#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "varuzova/config.h"
#include "varuzova/hub.h"
#include "varuzova/sink/sqlite_db.h"

namespace varuzova {

// Opens (creating when missing) the database and its schema, on the calling thread.
tl::expected<std::shared_ptr<Sink>, IoError> open_sqlite_sink(SqliteSinkConfig config);

// A sink's one connection. SQLite's own locking of it is off: this mutex is its only guard, and
// whoever runs a statement holds it from prepare to finalize.
struct SqliteConnection {
  explicit SqliteConnection(sqlite::Connection db) : db(std::move(db)) {}

  std::mutex mutex;
  sqlite::Connection db;
};

// Stores entries in the table "log" and answers reads and searches from it. Inserts and reads run
// on the event-loop thread; a search runs on the blocking pool, and while it holds the connection
// an insert or a read stops the loop until it is done.
class SqliteSink : public Sink {
 public:
  SqliteSink(std::string path, std::int32_t min_level,
             std::shared_ptr<SqliteConnection> connection);

  // insert_entry; completes before its first suspension.
  Task<void> write_entry(LogEntry entry) override;
  // insert_entry; always at once.
  bool write_entry_now(LogEntry& entry) override;
  // Completes before its first suspension.
  Task<std::optional<LogEntry>> read_entry(runtime::Uuid uuid) override;
  // The identifiers of the matching rows in query order; any failure answers the empty list.
  Task<std::vector<runtime::Uuid>> search_entries(SearchCondition condition) override;

  // Drops an entry below `min_level`; a failed insert loses the entry silently.
  void insert_entry(const LogEntry& entry);

  const std::string& path() const { return path_; }
  std::int32_t min_level() const { return min_level_; }

 private:
  std::string path_;
  std::int32_t min_level_;
  std::shared_ptr<SqliteConnection> connection_;
};

// A row of the table read by column name; a missing column, a value of another type (NULL
// included), a level beyond 32 bits or an identifier that does not parse fails it.
sqlite::Result<LogEntry> entry_from_row(const sqlite::Statement& row);

// The search job, on a blocking-pool thread: holds the connection's mutex from prepare to the
// last row and reads only the first column of each.
sqlite::Result<std::vector<runtime::Uuid>> run_search_query(
    const std::shared_ptr<SqliteConnection>& connection, const SearchCondition& condition);

}  // namespace varuzova
