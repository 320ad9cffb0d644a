#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of SQLite's C handles: every connection is closed and every statement finalized
// by its destructor, on every path. Neither type locks anything; the caller keeps one thread on a
// connection and its statements at a time.
namespace varuzova::sqlite {

// An SQLite failure: the (extended) result code and SQLite's own text.
struct Error {
  int code = 0;
  std::string message;

  // The primary result code, the low byte of an extended one.
  int primary_code() const { return code & 0xff; }
};

template <class T>
using Result = tl::expected<T, Error>;

class Statement;

class Connection {
 public:
  // sqlite3_open_v2 on the default VFS. A failed open closes the handle it may have made.
  static Result<Connection> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  Result<void> enable_extended_result_codes();
  Result<void> set_busy_timeout(int milliseconds);
  // Runs every statement of the script in order.
  Result<void> execute(const std::string& script);
  // One statement; anything but blanks after it fails, so that a script is never cut silently.
  Result<Statement> prepare(std::string_view sql);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error error(int code) const;

  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  int parameter_count() const;
  // Parameters count from 1; texts are copied by SQLite.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);

  // True when a row is ready, false when the statement has finished.
  Result<bool> step();
  Result<void> reset();

  // Of the current row. Columns count from 0; a name is compared as SQLite compares identifiers,
  // ignoring the case of ASCII letters, and the first column of that name wins.
  std::optional<int> column_index(std::string_view name) const;
  // Fails unless the value is stored as text and that text is UTF-8 (a NULL fails too).
  Result<std::string> column_text(int column) const;
  // Fails unless the value is stored as an integer.
  Result<std::int64_t> column_int64(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error error(int code) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace varuzova::sqlite
