/*
 * Wraps the SQLite C API so that errors become SqliteError exceptions and destructors release the
 * handles. Db owns the connection and hands out Stmt objects, which own a prepared statement but
 * only borrow the connection. A statement is bound, stepped until Step returns false and, for
 * another run, reset. Tx puts work between BEGIN and COMMIT, and its destructor attempts a
 * rollback unless Commit succeeded.
 */
#include "dataset/sqlite.h"

#include <sqlite3.h>

namespace vux::dataset {

namespace {

[[noreturn]] void throwDb(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  throw SqliteError(msg, code);
}

}  // namespace

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The old statement is released first, and the source is emptied below so that its destructor
    // does not finalize the same handle again.
    if (s_) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

void Stmt::fail(int rc) const { throwDb(db_, rc); }

void Stmt::Bind(int i, const SqlValue& v) {
  int rc = SQLITE_OK;
  switch (v.index()) {
    case 0: rc = sqlite3_bind_null(s_, i); break;
    case 1: rc = sqlite3_bind_int64(s_, i, std::get<int64_t>(v)); break;
    case 2: rc = sqlite3_bind_double(s_, i, std::get<double>(v)); break;
    case 3: {
      const std::string& t = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before the
      // step.
      rc = sqlite3_bind_text64(s_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
  if (rc != SQLITE_OK) fail(rc);
}

void Stmt::BindText(int i, std::string_view v) {
  int rc = sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
}

void Stmt::BindInt(int i, int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK) fail(rc);
}

bool Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The reset makes the statement usable again and leaves the error on the connection for fail to
  // read.
  sqlite3_reset(s_);
  fail(rc);
}

void Stmt::Exec() {
  while (Step()) {
  }
}

void Stmt::Reset() {
  sqlite3_reset(s_);
  // sqlite3_reset keeps the bound values, so they are cleared separately.
  sqlite3_clear_bindings(s_);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(s_); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(s_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  // Asked after sqlite3_column_text, which may convert the value and change its length.
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

SqlValue Stmt::Value(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_INTEGER: return Int(col);
    case SQLITE_FLOAT: return Double(col);
    default: return Text(col);
  }
}

Db::~Db() { Close(); }

void Db::Open(const std::string& uri) {
  Close();
  sqlite3* db = nullptr;
  // With NOMUTEX SQLite does not serialize calls, so threads must not use this connection at the
  // same time.
  int rc = sqlite3_open_v2(uri.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle that has to be closed; the message is copied out
    // first.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    throw SqliteError(msg, rc);
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
  try {
    // The time-out first, so switching the journal waits for a busy peer.
    sqlite3_busy_timeout(db_, 5000);
    ExecScript("PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL keeps every committed transaction across a crash of
    // the process; only a power loss may drop the last commits.
    ExecScript("PRAGMA synchronous=NORMAL");
  } catch (...) {
    Close();
    throw;
  }
}

void Db::Close() {
  if (db_) {
    // Statements not yet finalized keep the connection alive inside SQLite until they are.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Db::ExecScript(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(msg, sqlite3_extended_errcode(db_));
  }
}

void Db::Exec(const std::string& sql, std::initializer_list<SqlValue> args) {
  Stmt st = Prepare(sql);
  int i = 1;
  for (const SqlValue& v : args) st.Bind(i++, v);
  st.Exec();
}

Stmt Db::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // The length is passed, so sql needs no terminating zero. Just the first statement in it is
  // compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) throwDb(db_, rc);
  return Stmt(db_, s);
}

int64_t Db::Changes() const { return sqlite3_changes64(db_); }

// IMMEDIATE takes the write lock here, so a busy database shows up before any work is done.
Tx::Tx(Db& db) : db_(db) { db_.ExecScript("BEGIN IMMEDIATE"); }

Tx::~Tx() {
  if (!done_) {
    try {
      db_.ExecScript("ROLLBACK");
    } catch (...) {
    }
  }
}

void Tx::Commit() {
  db_.ExecScript("COMMIT");
  // Set after COMMIT succeeds, so a failed one still leads to a rollback attempt.
  done_ = true;
}

}  // namespace vux::dataset
