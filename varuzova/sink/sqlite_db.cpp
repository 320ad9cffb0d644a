/*
 * Wraps SQLite's C handles in objects that close or finalize them when destroyed, and turns result
 * codes into values or errors carrying a message. A connection prepares a statement, which is then
 * bound, stepped and read column by column. The statement keeps the connection's raw handle for
 * its messages, so the connection has to outlive it. There is no locking here: callers that share
 * a connection between threads must take turns. Column reads are strict, and a value of another
 * type is an error where SQLite itself would convert it.
 */
#include "varuzova/sink/sqlite_db.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "runtime/utf8.h"

namespace varuzova::sqlite {

namespace {

constexpr std::string_view NO_STATEMENT = "no statement in the text";
constexpr std::string_view MULTIPLE_STATEMENTS = "Multiple statements provided";
constexpr std::string_view NOT_TEXT = "column value is not text";
constexpr std::string_view NOT_UTF8 = "column text is not valid UTF-8";
constexpr std::string_view NOT_INTEGER = "column value is not an integer";

bool only_blanks(std::string_view text);
bool same_identifier(std::string_view a, std::string_view b);

}  // namespace

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails, and it must be closed too. Wrapping
  // it before the code is looked at covers every return.
  Connection connection(db);
  if (rc != SQLITE_OK) {
    // Without a handle (out of memory) there is no message but the code's own.
    if (db == nullptr) return tl::unexpected(Error{rc, sqlite3_errstr(rc)});
    return tl::unexpected(connection.error(rc));
  }
  return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // The old handle moves to `other` and is closed when that object is destroyed, not here.
  std::swap(db_, other.db_);
  return *this;
}

Connection::~Connection() {
  // Every statement is finalized before its connection goes, so the close cannot be refused.
  if (db_ != nullptr) sqlite3_close(db_);
}

Result<void> Connection::enable_extended_result_codes() {
  const int rc = sqlite3_extended_result_codes(db_, 1);
  if (rc != SQLITE_OK) return tl::unexpected(error(rc));
  return {};
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return tl::unexpected(error(rc));
  return {};
}

Result<void> Connection::execute(const std::string& script) {
  char* message = nullptr;
  // Runs the statements of the script in order and stops at the first failure; outside a
  // transaction, those already run keep their effect.
  const int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error failure{rc, message != nullptr ? message : sqlite3_errstr(rc)};
  // The text was allocated by SQLite and is freed only after the error has been built from it;
  // freeing null does nothing.
  sqlite3_free(message);
  return tl::unexpected(std::move(failure));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // SQLite takes the length as an int, so a longer text is refused before the cast could change
  // its size.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return tl::unexpected(Error{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // An empty view may hold a null pointer; the empty literal stands in, and the text is then
  // refused as having no statement.
  const char* text = sql.data() != nullptr ? sql.data() : "";
  const int rc = sqlite3_prepare_v2(db_, text, static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return tl::unexpected(error(rc));
  // Text of only blanks or comments compiles successfully but yields no statement.
  if (stmt == nullptr) return tl::unexpected(Error{SQLITE_MISUSE, std::string(NO_STATEMENT)});
  // Wrapped before the rest of the text is checked, so that a refusal finalizes it. For "SELECT 1;
  // SELECT 2" the tail is " SELECT 2" and is refused, while a final line feed passes.
  Statement statement(stmt, db_);
  if (!only_blanks(sql.substr(static_cast<std::size_t>(tail - text)))) {
    return tl::unexpected(Error{SQLITE_MISUSE, std::string(MULTIPLE_STATEMENTS)});
  }
  return statement;
}

Error Connection::error(int code) const { return Error{code, sqlite3_errmsg(db_)}; }

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  std::swap(stmt_, other.stmt_);
  std::swap(db_, other.db_);
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// With numbered parameters this is the highest number, not a count: a text with only ?1 and ?3
// gives 3.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return tl::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL, not the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call. The
  // explicit size keeps NUL bytes inside the text.
  const int rc =
      sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return tl::unexpected(error(rc));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  // True means a row is ready to be read, false that the statement has finished; every other code,
  // a busy database included, is an error.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(error(rc));
}

Result<void> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return tl::unexpected(error(rc));
  return {};
}

std::optional<int> Statement::column_index(std::string_view name) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    // ASCII case is ignored, so "UUID" finds "uuid"; with equal names the first column wins.
    if (column != nullptr && same_identifier(column, name)) return i;
  }
  return std::nullopt;
}

Result<std::string> Statement::column_text(int column) const {
  // The type is asked first, because sqlite3_column_text would convert a number to text and hide
  // the mismatch.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return tl::unexpected(Error{SQLITE_MISMATCH, std::string(NOT_TEXT)});
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // For a value known to be text, null means that memory ran out.
  if (bytes == nullptr) return tl::unexpected(error(sqlite3_errcode(db_)));
  // The length is asked after the text, so it counts the UTF-8 bytes just returned. They are
  // copied because the pointer ends with the next step or the finalize.
  std::string text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  // SQLite stores text without checking its encoding.
  if (!runtime::is_valid_utf8(text)) {
    return tl::unexpected(Error{SQLITE_MISMATCH, std::string(NOT_UTF8)});
  }
  return text;
}

Result<std::int64_t> Statement::column_int64(int column) const {
  // Without this test NULL would read as 0 and 1.5 as 1.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return tl::unexpected(Error{SQLITE_MISMATCH, std::string(NOT_INTEGER)});
  }
  return sqlite3_column_int64(stmt_, column);
}

Error Statement::error(int code) const { return Error{code, sqlite3_errmsg(db_)}; }

namespace {

// Only white space may follow the one statement; a second statement, even a comment, is refused.
bool only_blanks(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  }
  return true;
}

// Independent of the locale, unlike std::tolower; bytes outside A to Z stay as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_identifier(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

}  // namespace varuzova::sqlite
