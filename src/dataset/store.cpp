// The database file, its registry tables, schemas and dataset tables.
#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include "base/files.h"
#include "base/regular_file.h"
#include "base/gotime.h"
#include "base/osenv.h"
#include "base/text.h"
#include "base/urlesc.h"
#include "dataset/clock.h"
#include "dataset/dataset.h"

namespace vux::dataset {

namespace {

// Accepts 1 to 64 bytes of lowercase ASCII letters, digits and underscores, starting with a
// letter: "a_1" passes, while "1a", "_a" and "A" fail. Dataset names, field names and the time
// field are all held to this rule before they are built into SQL.
bool validName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  if (s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Schema::Validate admits just three types, so the final return serves "timestamp", which is held
// as integer milliseconds.
std::string columnType(const std::string& type) {
  if (type == "string") return "TEXT";
  if (type == "number") return "REAL";
  return "INTEGER";
}

// Takes no lock and opens no transaction itself: EnsureDataset holds mu_ around it and, when
// replacing, a Tx as well. The schema must already be validated, since an empty field list would
// give "()", which SQLite rejects.
void createDataset(Db& db, std::string_view name, const Schema& schema, const std::string& canonical) {
  std::string table = tableName(name);
  std::string cols;
  // Fields {"at": timestamp, "msg": string} become "at" INTEGER, "msg" TEXT, in the map's sorted
  // order.
  for (const auto& [field, type] : schema.Fields) {
    if (!cols.empty()) cols += ", ";
    cols += quoteIdent(field) + " " + columnType(type);
  }
  try {
    db.Exec("CREATE TABLE IF NOT EXISTS " + quoteIdent(table) + " (" + cols + ")");
  } catch (...) {
    throw Wrapf(std::current_exception(), "create table for {}", name);
  }
  if (!schema.TimeField.empty()) {
    try {
      db.Exec("CREATE INDEX IF NOT EXISTS " + quoteIdent("idx_" + table + "_time") + " ON " + quoteIdent(table) +
              " (" + quoteIdent(schema.TimeField) + ")");
    } catch (...) {
      throw Wrapf(std::current_exception(), "create time index for {}", name);
    }
  }
  int64_t now = nowMs();
  // On a name already registered, created_at is missing from the update list, so a replaced
  // dataset keeps its first creation time while updated_at moves on.
  db.Exec(
      "INSERT INTO _datasets (name, schema_json, time_field, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(name) DO UPDATE SET schema_json = excluded.schema_json, time_field = excluded.time_field, "
      "updated_at = excluded.updated_at",
      {std::string(name), canonical, schema.TimeField, now, now});
}

}  // namespace

std::string tableName(std::string_view dataset) { return "ds_" + std::string(dataset); }

std::string quoteIdent(std::string_view name) {
  // Names reaching here have passed the name rule; doubling quotes keeps
  // the text an identifier even if one did not.
  std::string out = "\"";
  // Inside a quoted SQL identifier a doubled quote stands for one, so a"b comes out as "a""b" and
  // cannot end the identifier early.
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The home directory is looked up only when the variable is unset or empty, so a set variable
// works even where no home can be found.
std::string DefaultDir() {
  std::string dir = base::Getenv("VUX_AGENT_DIR");
  if (!dir.empty()) return dir;
  std::string home;
  try {
    home = base::UserHomeDir();
  } catch (...) {
    throw Wrap(std::current_exception(), "locate home dir");
  }
  return home + "/.vux/agent";
}

void ValidateDatasetName(std::string_view name) {
  if (!validName(name)) throw Errorf("invalid dataset name {}: must match {}", base::Quote(name), kNamePattern);
}

// Throws at the first problem found. An empty TimeField is valid and means the dataset gets no
// time index.
void Schema::Validate() const {
  if (Fields.empty()) throw Error("schema needs at least one field");
  for (const auto& [name, type] : Fields) {
    if (!validName(name)) throw Errorf("invalid field name {}: must match {}", base::Quote(name), kNamePattern);
    if (type != "string" && type != "number" && type != "timestamp") {
      throw Errorf("field {} has unknown type {} (want string, number, or timestamp)", base::Quote(name),
                   base::Quote(type));
    }
  }
  if (!TimeField.empty()) {
    auto it = Fields.find(TimeField);
    if (it == Fields.end()) throw Errorf("time_field {} is not one of the fields", base::Quote(TimeField));
    if (it->second != "timestamp") {
      throw Errorf("time_field {} must have type timestamp, got {}", base::Quote(TimeField), base::Quote(it->second));
    }
  }
}

std::vector<std::string> Schema::SortedFields() const {
  std::vector<std::string> out;
  for (const auto& kv : Fields) out.push_back(kv.first);  // std::map keeps byte order
  return out;
}

// Fields is a sorted map, so two schemas that list the same fields in a different order give the
// same text; EnsureDataset relies on this to compare them.
std::string Schema::Canonical() const { return json::Marshal(*this); }

Schema LoadSchemaFile(const std::string& path) {
  std::string data;
  try {
    data = base::ReadRegularFile(path, kMaxSchemaFileBytes);
  } catch (...) {
    throw Wrap(std::current_exception(), "read schema file");
  }
  Schema s;
  try {
    json::Unmarshal(data, s);
  } catch (...) {
    throw Wrap(std::current_exception(), "parse schema file");
  }
  s.Validate();
  return s;
}

std::unique_ptr<Store> Store::Open(const std::string& given) {
  std::string dir = given.empty() ? DefaultDir() : given;
  try {
    base::MkdirAll(dir, 0700);
  } catch (...) {
    throw Wrapf(std::current_exception(), "create data dir {}", dir);
  }
  ::chmod(dir.c_str(), 0700);  // a failure here is not fatal
  std::unique_ptr<Store> st(new Store());
  st->dir_ = dir;
  std::string path = dir;
  // "/x" and "/x/" both lead to "/x/data.db". back() is valid because dir is never empty here.
  if (path.back() != '/') path += '/';
  path += "data.db";
  try {
    // The name is read as a URI, where a raw "?", "#" or "%" in the directory would be taken as
    // syntax, hence the escaping.
    st->db_.Open("file:" + base::url::PathEscape(path));
  } catch (...) {
    throw Wrap(std::current_exception(), "open sqlite");
  }
  try {
    st->db_.Exec(
        "CREATE TABLE IF NOT EXISTS _datasets (name TEXT PRIMARY KEY, schema_json TEXT NOT NULL, time_field TEXT, "
        "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)");
  } catch (...) {
    st->db_.Close();
    throw Wrap(std::current_exception(), "init _datasets");
  }
  try {
    // "offset" is quoted because it is an SQL keyword. The primary key allows one row per path
    // within a dataset.
    st->db_.Exec(
        "CREATE TABLE IF NOT EXISTS _ingest_sources (dataset TEXT NOT NULL, path TEXT NOT NULL, inode INTEGER NOT "
        "NULL, \"offset\" INTEGER NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (dataset, path))");
  } catch (...) {
    st->db_.Close();
    throw Wrap(std::current_exception(), "init _ingest_sources");
  }
  return st;
}

Store::~Store() { Close(); }

void Store::Close() {
  std::lock_guard lock(mu_);
  db_.Close();
}

std::optional<Schema> Store::GetSchema(std::string_view name) {
  ValidateDatasetName(name);
  std::lock_guard lock(mu_);
  Stmt st = db_.Prepare("SELECT schema_json FROM _datasets WHERE name = ?");
  st.BindText(1, name);
  // An unregistered name gives nullopt, while a registered one whose schema cannot be read or
  // validated throws, so callers can tell the two apart.
  if (!st.Step()) return std::nullopt;
  std::string text = st.Text(0);
  Schema s;
  try {
    json::Unmarshal(text, s);
  } catch (...) {
    throw Wrapf(std::current_exception(), "stored schema for {} is corrupt", base::Quote(name));
  }
  try {
    s.Validate();
  } catch (...) {
    throw Wrapf(std::current_exception(), "stored schema for {} is invalid", base::Quote(name));
  }
  return s;
}

void Store::EnsureDataset(std::string_view name, const Schema& schema, bool replace) {
  ValidateDatasetName(name);
  schema.Validate();
  std::lock_guard lock(mu_);
  // GetSchema locks mu_ again on this thread, so mu_ has to be a mutex its owner may re-enter; a
  // plain one would hang or worse here.
  std::optional<Schema> existing = GetSchema(name);
  std::string canonical = schema.Canonical();
  if (!existing) {
    createDataset(db_, name, schema, canonical);
    return;
  }
  if (replace) {
    // SQLite can roll back table changes too, so a throw from any step before Commit brings back
    // the old table, its rows and its checkpoints.
    Tx tx(db_);
    std::string table = tableName(name);
    try {
      db_.Exec("DROP TABLE IF EXISTS " + quoteIdent(table));
    } catch (...) {
      throw Wrapf(std::current_exception(), "drop {}", table);
    }
    try {
      // A checkpoint left behind would describe input already read into the dropped table, while
      // the new table starts empty.
      db_.Exec("DELETE FROM _ingest_sources WHERE dataset = ?", {std::string(name)});
    } catch (...) {
      throw Wrapf(std::current_exception(), "reset checkpoints for {}", name);
    }
    createDataset(db_, name, schema, canonical);
    tx.Commit();
    return;
  }
  // The stored schema is marshalled again rather than compared as raw text, so spacing or key
  // order in the stored JSON does not count as a difference.
  if (existing->Canonical() != canonical) {
    throw Errorf("dataset {} already exists with a different schema — pass --replace to drop and recreate it",
                 base::Quote(name));
  }
}

std::vector<DatasetInfo> Store::ListDatasets() {
  std::lock_guard lock(mu_);
  std::vector<DatasetInfo> out;
  Stmt rows = db_.Prepare("SELECT name, schema_json, time_field FROM _datasets ORDER BY name");
  while (rows.Step()) {
    DatasetInfo info;
    info.Name = rows.Text(0);
    Schema s;
    // Unlike GetSchema, a bad row is skipped here, so one damaged schema does not hide the other
    // datasets.
    try {
      json::Unmarshal(rows.Text(1), s);
      s.Validate();
    } catch (...) {
      continue;
    }
    if (!validName(info.Name)) continue;
    info.Fields = s.Fields;
    info.TimeField = rows.IsNull(2) ? "" : rows.Text(2);
    std::string table = quoteIdent(tableName(info.Name));
    // A dataset whose table cannot be counted is still listed, with zero rows, and that zero also
    // skips the time range query below.
    try {
      Stmt c = db_.Prepare("SELECT count(*) FROM " + table);
      if (c.Step()) info.RowCount = c.Int(0);
    } catch (...) {
      info.RowCount = 0;
    }
    if (!info.TimeField.empty() && validName(info.TimeField) && info.RowCount > 0) {
      try {
        std::string tf = quoteIdent(info.TimeField);
        Stmt m = db_.Prepare("SELECT min(" + tf + "), max(" + tf + ") FROM " + table);
        if (m.Step()) {
          // An INTEGER column in SQLite can still hold a real such as 1500.7, which becomes 1500.
          // Floor rounds down below zero as well: -0.5 gives -1, where a bare cast would give 0.
          auto asMs = [&](int col) -> int64_t {
            SqlValue v = m.Value(col);
            if (auto* i = std::get_if<int64_t>(&v)) return *i;
            return static_cast<int64_t>(std::floor(m.Double(col)));
          };
          // min and max are NULL when no row has a time value, and the timestamps then stay unset.
          if (!m.IsNull(0)) info.OldestTS = msToRFC3339(asMs(0));
          if (!m.IsNull(1)) info.NewestTS = msToRFC3339(asMs(1));
        }
      } catch (...) {
        // Both are cleared so that a failure after the first was set does not leave half a range.
        info.OldestTS.clear();
        info.NewestTS.clear();
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace vux::dataset
