/*
 * Stores log entries in one SQLite table and answers lookups and searches from it.
 * open_sqlite_sink checks the path, opens and sets up the database, and gives the sink a shared
 * connection that carries its own mutex. Inserts and single lookups use that connection directly
 * under the mutex, while a search runs as a blocking job that takes the same mutex on its own
 * thread. The helpers below pass SQLite errors up as results; opening turns them into an IoError,
 * and the reading methods answer a failure with an empty result.
 */
#include "varuzova/sink/sqlite.h"

#include <sqlite3.h>

#include <string_view>
#include <utility>

#include "varuzova/sink/sql.h"

namespace varuzova {

namespace {

constexpr std::string_view NUL_BYTE_FOUND = "nul byte found in provided data at position: ";
constexpr std::string_view NOT_THREAD_SAFE = "SQLite was built without thread safety";
constexpr std::string_view NO_SUCH_COLUMN = "no such column: ";
constexpr std::string_view LEVEL_OUT_OF_RANGE = "level does not fit in 32 bits";
constexpr std::string_view BAD_UUID = "invalid uuid in column: ";
constexpr std::string_view PARAMETER_COUNT_MISMATCH = "wrong number of parameters";
constexpr std::string_view INSERT_RETURNED_ROWS = "an insert returned rows";

// READWRITE | CREATE | URI | NOMUTEX: the sink's mutex replaces SQLite's own.
constexpr int OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(OPEN_FLAGS == 0x8046);
// The first library that knows SQLITE_OPEN_EXRESCODE; older ones are switched after opening.
constexpr int EXRESCODE_VERSION = 3037000;
constexpr int BUSY_TIMEOUT_MS = 5000;

// Runs at every opening; a table that already exists is left as it is, whatever its columns. The
// primary key makes a second insert of the same uuid fail. The table must keep its implicit rowid,
// because searches use it to order entries with equal timestamps.
constexpr std::string_view SCHEMA =
    "\nCREATE TABLE IF NOT EXISTS \"log\"(\n"
    "    \"uuid\" TEXT PRIMARY KEY,\n"
    "    \"timestamp\" INTEGER NOT NULL,\n"
    "    \"source\" TEXT NOT NULL,\n"
    "    \"tags\" TEXT NOT NULL,\n"
    "    \"level\" INTEGER NOT NULL,\n"
    "    \"message\" TEXT NOT NULL,\n"
    "    \"payloads\" TEXT NOT NULL\n"
    ");\n";
static_assert(SCHEMA.size() == 243);

// The numbers ?1 to ?7 follow the column list, and insert_row binds by these numbers, so a change
// of order here must be made there too.
constexpr std::string_view INSERT_ENTRY =
    "\n                INSERT INTO \"log\"(\"uuid\", \"timestamp\", \"source\", \"tags\", "
    "\"level\", "
    "\"message\", \"payloads\")\n"
    "                VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "                ";
static_assert(INSERT_ENTRY.size() == 173);

constexpr std::string_view SELECT_ENTRY = "SELECT * FROM log WHERE uuid = ?1";

tl::expected<sqlite::Connection, std::string> open_database(const std::string& path);
// Neither this function nor select_row locks anything: the caller must hold the connection's mutex
// for the whole call.
sqlite::Result<void> insert_row(sqlite::Connection& db, const LogEntry& entry);
sqlite::Result<std::optional<LogEntry>> select_row(sqlite::Connection& db,
                                                   const runtime::Uuid& uuid);
sqlite::Result<void> bind_all(sqlite::Statement& statement, const std::vector<SqlValue>& params);
sqlite::Result<int> column_named(const sqlite::Statement& row, std::string_view name);
sqlite::Result<std::string> text_named(const sqlite::Statement& row, std::string_view name);
sqlite::Result<std::int64_t> integer_named(const sqlite::Statement& row, std::string_view name);
sqlite::Result<runtime::Uuid> parse_uuid(const std::string& text);
IoError invalid_data(std::string message);

}  // namespace

tl::expected<std::shared_ptr<Sink>, IoError> open_sqlite_sink(SqliteSinkConfig config) {
  // SQLite reads a path as a zero-terminated string, so anything behind a NUL would be cut off and
  // another file opened. The position counts from 0: 'a', NUL, 'b' reports 1.
  if (const auto nul = config.path.find('\0'); nul != std::string::npos) {
    return tl::unexpected(invalid_data(std::string(NUL_BYTE_FOUND) + std::to_string(nul)));
  }
  // With the connection mutex off, a library built single-threaded would be used from the loop
  // and the pool at once.
  if (sqlite3_threadsafe() == 0) return tl::unexpected(invalid_data(std::string(NOT_THREAD_SAFE)));
  auto db = open_database(config.path);
  if (!db) return tl::unexpected(invalid_data(std::move(db.error())));
  auto connection = std::make_shared<SqliteConnection>(std::move(*db));
  return std::make_shared<SqliteSink>(std::move(config.path), config.min_level,
                                      std::move(connection));
}

SqliteSink::SqliteSink(std::string path, std::int32_t min_level,
                       std::shared_ptr<SqliteConnection> connection)
    : path_(std::move(path)), min_level_(min_level), connection_(std::move(connection)) {}

Task<void> SqliteSink::write_entry(LogEntry entry) {
  insert_entry(entry);
  co_return;
}

// The same insert without a coroutine. The entry is only read, and the answer is true even when
// its level keeps it out of the table.
bool SqliteSink::write_entry_now(LogEntry& entry) {
  insert_entry(entry);
  return true;
}

void SqliteSink::insert_entry(const LogEntry& entry) {
  // The threshold itself is stored: with min_level_ 2, level 2 goes in and level 1 does not.
  // Testing before the lock spares a dropped entry the wait for a running search.
  if (entry.level < min_level_) return;
  // On the loop thread: while a search holds the connection, the whole loop waits here.
  std::lock_guard lock(connection_->mutex);
  (void)insert_row(connection_->db, entry);
}

// There is no co_await while the lock is held, so the thread that took the mutex also releases it.
// Adding one here could resume on another thread or keep the mutex across a suspension.
Task<std::optional<LogEntry>> SqliteSink::read_entry(runtime::Uuid uuid) {
  std::lock_guard lock(connection_->mutex);
  auto row = select_row(connection_->db, uuid);
  // A failed lookup and an absent row give the same empty answer.
  co_return row ? std::move(*row) : std::nullopt;
}

Task<std::vector<runtime::Uuid>> SqliteSink::search_entries(SearchCondition condition) {
  // The job owns what it touches: a share of the connection and the condition itself, so neither
  // goes away under it, even when the sink does.
  auto found =
      co_await runtime::run_blocking([connection = connection_, condition = std::move(condition)] {
        return run_search_query(connection, condition);
      });
  // Two layers can fail: `found` is the outcome of the blocking job, `*found` that of the query in
  // it. Either failure gives an empty list, just as a search without matches does.
  if (!found || !*found) co_return std::vector<runtime::Uuid>{};
  co_return std::move(**found);
}

// Stops at the first column that is missing or unreadable, so the caller gets a complete entry or
// an error, not a half-filled one. Columns are found by name, which makes their order in the table
// irrelevant.
sqlite::Result<LogEntry> entry_from_row(const sqlite::Statement& row) {
  LogEntry entry;
  auto uuid = text_named(row, "uuid").and_then(parse_uuid);
  if (!uuid) return tl::unexpected(uuid.error());
  entry.uuid = *uuid;
  auto timestamp = integer_named(row, "timestamp");
  if (!timestamp) return tl::unexpected(timestamp.error());
  entry.timestamp = *timestamp;
  auto source = text_named(row, "source");
  if (!source) return tl::unexpected(source.error());
  entry.source = std::move(*source);
  auto tags = text_named(row, "tags");
  if (!tags) return tl::unexpected(tags.error());
  entry.tags = split_list(*tags);
  auto level = integer_named(row, "level");
  if (!level) return tl::unexpected(level.error());
  // An SQLite integer can hold 64 bits. A stored 2147483648 is refused here, where the cast alone
  // would wrap it to -2147483648.
  if (*level < INT32_MIN || *level > INT32_MAX) {
    return tl::unexpected(sqlite::Error{SQLITE_RANGE, std::string(LEVEL_OUT_OF_RANGE)});
  }
  entry.level = static_cast<std::int32_t>(*level);
  auto message = text_named(row, "message");
  if (!message) return tl::unexpected(message.error());
  entry.message = std::move(*message);
  auto payloads = text_named(row, "payloads");
  if (!payloads) return tl::unexpected(payloads.error());
  entry.payloads = split_list(*payloads);
  return entry;
}

sqlite::Result<std::vector<runtime::Uuid>> run_search_query(
    const std::shared_ptr<SqliteConnection>& connection, const SearchCondition& condition) {
  // The text is built before the lock is taken, to hold the mutex no longer than needed. The lock
  // is declared before the statement, so the statement is destroyed first, while the mutex is
  // still held.
  const SearchSql sql = build_search_sql(condition);
  std::lock_guard lock(connection->mutex);
  auto statement = connection->db.prepare(sql.text);
  if (!statement) return tl::unexpected(statement.error());
  if (auto bound = bind_all(*statement, sql.params); !bound) return tl::unexpected(bound.error());
  std::vector<runtime::Uuid> found;
  for (;;) {
    auto row = statement->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return found;
    // Column 0 is the uuid because build_search_sql selects it first; that order must stay. One
    // uuid that does not parse fails the whole search and discards those already found.
    auto uuid = statement->column_text(0).and_then(parse_uuid);
    if (!uuid) return tl::unexpected(uuid.error());
    found.push_back(*uuid);
  }
}

namespace {

tl::expected<sqlite::Connection, std::string> open_database(const std::string& path) {
  // Asks the library in use at run time, not the header compiled against. With version number
  // 3036000 the flag is left out and the extended codes are switched on by a call after opening.
  const bool exrescode_flag = sqlite3_libversion_number() >= EXRESCODE_VERSION;
  const int flags = OPEN_FLAGS | (exrescode_flag ? SQLITE_OPEN_EXRESCODE : 0);
  auto db = sqlite::Connection::open(path, flags);
  if (!db) {
    // SQLite's own text does not say which file it could not open.
    if (db.error().primary_code() == SQLITE_CANTOPEN) {
      return tl::unexpected(db.error().message + ": " + path);
    }
    return tl::unexpected(db.error().message);
  }
  // Each step runs only if the one before succeeded. The busy timeout comes before the schema,
  // since creating the table may have to wait for another process that has the file locked.
  auto configured = (exrescode_flag ? sqlite::Result<void>{} : db->enable_extended_result_codes())
                        .and_then([&] { return db->set_busy_timeout(BUSY_TIMEOUT_MS); })
                        .and_then([&] { return db->execute(std::string(SCHEMA)); });
  if (!configured) return tl::unexpected(configured.error().message);
  return std::move(*db);
}

sqlite::Result<void> insert_row(sqlite::Connection& db, const LogEntry& entry) {
  auto statement = db.prepare(INSERT_ENTRY);
  if (!statement) return tl::unexpected(statement.error());
  const std::string uuid = entry.uuid.to_string();
  const std::string tags = join_list(entry.tags);
  const std::string payloads = join_list(entry.payloads);
  // The first bind that fails skips the rest, and its error is the one returned. The views point
  // into the entry and the three local strings above, which all outlive the step and the reset.
  auto bound = statement->bind(1, std::string_view(uuid))
                   .and_then([&] { return statement->bind(2, entry.timestamp); })
                   .and_then([&] { return statement->bind(3, std::string_view(entry.source)); })
                   .and_then([&] { return statement->bind(4, std::string_view(tags)); })
                   .and_then([&] { return statement->bind(5, std::int64_t{entry.level}); })
                   .and_then([&] { return statement->bind(6, std::string_view(entry.message)); })
                   .and_then([&] { return statement->bind(7, std::string_view(payloads)); });
  if (!bound) return tl::unexpected(bound.error());
  auto stepped = statement->step();
  // Reset whatever the step gave, so that the statement lets go of the database before the
  // error (if any) is looked at.
  auto reset = statement->reset();
  if (!stepped) return tl::unexpected(stepped.error());
  if (*stepped)
    return tl::unexpected(sqlite::Error{SQLITE_MISUSE, std::string(INSERT_RETURNED_ROWS)});
  if (!reset) return tl::unexpected(reset.error());
  return {};
}

sqlite::Result<std::optional<LogEntry>> select_row(sqlite::Connection& db,
                                                   const runtime::Uuid& uuid) {
  auto statement = db.prepare(SELECT_ENTRY);
  if (!statement) return tl::unexpected(statement.error());
  const std::string text = uuid.to_string();
  if (auto bound = statement->bind(1, std::string_view(text)); !bound) {
    return tl::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<LogEntry>{};
  // The entry must be read while the statement still stands on its row. The map only wraps it, so
  // that an error, no row and a found entry remain three distinct results.
  return entry_from_row(*statement).map([](LogEntry entry) {
    return std::optional(std::move(entry));
  });
}

// SQLite numbers parameters from 1; a text whose placeholders do not match the values is refused
// rather than run with some of them left NULL.
sqlite::Result<void> bind_all(sqlite::Statement& statement, const std::vector<SqlValue>& params) {
  // SQLite reports the highest parameter number, which equals the count because the placeholders
  // are numbered without gaps. An empty All filter becomes "1=1": 0 placeholders, 0 values, and
  // the loop has nothing to bind.
  if (statement.parameter_count() != static_cast<int>(params.size())) {
    return tl::unexpected(sqlite::Error{SQLITE_RANGE, std::string(PARAMETER_COUNT_MISMATCH)});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    // The visit picks the bind overload by the value's type, so numbers are bound as integers and
    // not as text.
    auto bound =
        std::visit([&](const auto& value) { return statement.bind(index, value); }, params[i]);
    if (!bound) return tl::unexpected(bound.error());
  }
  return {};
}

sqlite::Result<int> column_named(const sqlite::Statement& row, std::string_view name) {
  if (auto index = row.column_index(name)) return *index;
  return tl::unexpected(
      sqlite::Error{SQLITE_RANGE, std::string(NO_SUCH_COLUMN) + std::string(name)});
}

sqlite::Result<std::string> text_named(const sqlite::Statement& row, std::string_view name) {
  return column_named(row, name).and_then([&](int index) { return row.column_text(index); });
}

sqlite::Result<std::int64_t> integer_named(const sqlite::Statement& row, std::string_view name) {
  return column_named(row, name).and_then([&](int index) { return row.column_int64(index); });
}

// The rejected text goes into the message, so the error shows which stored value could not be
// read.
sqlite::Result<runtime::Uuid> parse_uuid(const std::string& text) {
  if (auto uuid = runtime::Uuid::parse(text)) return *uuid;
  return tl::unexpected(sqlite::Error{SQLITE_MISMATCH, std::string(BAD_UUID) + text});
}

IoError invalid_data(std::string message) {
  return IoError::other(runtime::ErrorKind::InvalidData, std::move(message));
}

}  // namespace

}  // namespace varuzova
