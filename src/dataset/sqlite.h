// A small RAII layer over the SQLite C API: a connection, prepared
// statements with bound values, and transactions that roll back unless
// committed. Engine failures are thrown as SqliteError with the engine's
// message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vux::dataset {

// A column value: NULL, integer, floating point or text.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

class SqliteError : public Error {
 public:
  SqliteError(std::string message, int code) : Error(std::move(message)), code_(code) {}
  int code() const noexcept { return code_; }  // the engine's extended result code

 private:
  int code_;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds a value to the 1-based parameter i.
  void Bind(int i, const SqlValue& v);
  void BindText(int i, std::string_view v);
  void BindInt(int i, int64_t v);
  // Steps once: true when a row is ready, false when the statement is done.
  bool Step();
  // Runs to completion, ignoring rows.
  void Exec();
  // Makes the statement ready for new bindings.
  void Reset();

  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  // The column as stored (NULL, integer, real or text; blobs as text).
  SqlValue Value(int col) const;

 private:
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (creating when missing) the database named by a "file:" URI and
  // applies the settings every connection has: WAL journal and a 5-second
  // busy time-out.
  void Open(const std::string& uri);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Runs one or more statements without parameters.
  void ExecScript(const std::string& sql);
  // Runs one statement with bound values (the execer capability).
  void Exec(const std::string& sql, std::initializer_list<SqlValue> args = {});
  Stmt Prepare(std::string_view sql);
  // Rows changed by the last statement.
  int64_t Changes() const;
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction (a writer takes the write lock at once, so
// the busy time-out covers the whole transaction); rolled back on
// destruction unless Commit ran.
class Tx {
 public:
  explicit Tx(Db& db);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void Commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace vux::dataset
