// Structured queries over one dataset, and age-based pruning.
#include <chrono>
#include <ctime>
#include <limits>

#include "base/gotime.h"
#include "base/text.h"
#include "base/unicode.h"
#include "dataset/clock.h"
#include "dataset/dataset.h"

namespace vux::dataset {

namespace {

std::string joinFields(const Schema& s) {
  std::string out;
  for (const auto& kv : s.Fields) {
    if (!out.empty()) out += ", ";
    out += kv.first;
  }
  return out;
}

const char* sqlOperator(std::string_view op) {
  if (op == "eq") return "=";
  if (op == "ne") return "<>";
  if (op == "gt") return ">";
  if (op == "gte") return ">=";
  if (op == "lt") return "<";
  if (op == "lte") return "<=";
  return nullptr;
}

// Each ? in text pairs with the entry of args at the same position, so a clause and its value are
// added together.
struct Where {
  std::string text;  // empty or " WHERE ..."
  std::vector<SqlValue> args;
};

// Field names are checked against the schema and quoted before they enter the SQL text, while
// values travel as bound arguments. Both time bounds are measured from the same now. An eq filter
// on field a plus a since bound on time field t gives a = ? AND t >= ?, with two args in that
// order.
Where buildWhere(const Schema& schema, const Query& q, std::chrono::system_clock::time_point now) {
  std::vector<std::string> clauses;
  Where w;
  for (const Filter& f : q.Filters) {
    auto it = schema.Fields.find(f.Field);
    if (it == schema.Fields.end()) {
      throw Errorf("filter on unknown field {} (fields: {})", base::Quote(f.Field), joinFields(schema));
    }
    const std::string& type = it->second;
    if (f.Op == "contains") {
      if (type != "string") {
        throw Errorf("contains only works on string fields; {} is {}", base::Quote(f.Field), type);
      }
      clauses.push_back(quoteIdent(f.Field) + " LIKE ? ESCAPE '\\'");
      // The value is escaped before the outer wildcards are added, so 50% is searched with the
      // pattern %50\%%. By default SQLite's LIKE ignores the case of ASCII letters.
      w.args.emplace_back("%" + escapeLike(f.Value) + "%");
      continue;
    }
    const char* op = sqlOperator(f.Op);
    if (!op) throw Errorf("unknown filter op {} (want eq, ne, gt, gte, lt, lte, or contains)", base::Quote(f.Op));
    SqlValue v;
    try {
      v = CoerceValue(json::Value(f.Value), type);
    } catch (...) {
      throw Wrapf(std::current_exception(), "filter value for {}", base::Quote(f.Field));
    }
    // In SQL a comparison with NULL is never true, so even ne leaves out rows that have no value
    // in this field.
    clauses.push_back(quoteIdent(f.Field) + " " + op + " ?");
    w.args.push_back(std::move(v));
  }
  if ((!q.Since.empty() || !q.Until.empty()) && schema.TimeField.empty()) {
    throw Error("this dataset has no time_field, so since/until cannot be used");
  }
  if (!q.Since.empty()) {
    int64_t ms;
    try {
      ms = parseTimeBound(q.Since, now);
    } catch (...) {
      throw Wrap(std::current_exception(), "since");
    }
    clauses.push_back(quoteIdent(schema.TimeField) + " >= ?");
    w.args.emplace_back(ms);
  }
  if (!q.Until.empty()) {
    int64_t ms;
    try {
      ms = parseTimeBound(q.Until, now);
    } catch (...) {
      throw Wrap(std::current_exception(), "until");
    }
    clauses.push_back(quoteIdent(schema.TimeField) + " <= ?");
    w.args.emplace_back(ms);
  }
  for (size_t i = 0; i < clauses.size(); i++) {
    w.text += i == 0 ? " WHERE " : " AND ";
    w.text += clauses[i];
  }
  return w;
}

void bindAll(Stmt& st, const std::vector<SqlValue>& args) {
  for (size_t i = 0; i < args.size(); i++) st.Bind(static_cast<int>(i + 1), args[i]);
}

// The cases follow the order of the alternatives in SqlValue, as in Stmt::Bind. Index 0, the SQL
// NULL, falls to default and becomes JSON null.
json::Value toJSON(const SqlValue& v) {
  switch (v.index()) {
    case 1: return std::get<int64_t>(v);
    case 2: return std::get<double>(v);
    case 3: return std::get<std::string>(v);
    default: return nullptr;
  }
}

void requireField(const Schema& schema, std::string_view op, const std::string& field) {
  if (field.empty()) throw Errorf("{} requires a field (one of: {})", op, joinFields(schema));
  if (!schema.Fields.count(field)) {
    throw Errorf("unknown field {} (fields: {})", base::Quote(field), joinFields(schema));
  }
}

}  // namespace

// Puts a backslash before the LIKE wildcards and before the backslash itself, to match the ESCAPE
// clause in buildWhere: a_b% becomes a\_b\%.
std::string escapeLike(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Gives a bound in milliseconds since the Unix epoch. RFC3339 is tried first, and its failure just
// moves on to the relative form, which must start with a minus sign.
int64_t parseTimeBound(std::string_view text, std::chrono::system_clock::time_point now) {
  std::string_view s = base::TrimSpace(text);
  try {
    base::Time t = base::ParseRFC3339(s);
    // Digits below a millisecond are cut: 2 seconds and 1500000 nanoseconds give 2001.
    return t.unix * 1000 + t.nanos / 1000000;
  } catch (const std::exception&) {
  }
  if (s.empty() || s[0] != '-') {
    throw Errorf("{} is not RFC3339 or a relative time like \"-24h\"", base::Quote(s));
  }
  auto invalid = [&] {
    return Errorf("{} is not a valid relative time (try \"-24h\" or \"-7d\")", base::Quote(s));
  };
  std::string dur(s);
  // Days are rewritten as hours for ParseDuration: -7d yields the digit 7, then -168h. A leading
  // minus and a final d mean at least two characters, so the substr length cannot wrap.
  if (s.back() == 'd') {
    std::string_view days = s.substr(1, s.size() - 2);
    int64_t n;
    try {
      n = base::Atoi64(days);
    } catch (const std::exception&) {
      throw invalid();
    }
    // Checked before the multiplication by 24, which could otherwise overflow a signed integer.
    if (n > std::numeric_limits<int64_t>::max() / 24 || n < std::numeric_limits<int64_t>::min() / 24) {
      throw invalid();
    }
    dur = "-" + std::to_string(n * 24) + "h";
  }
  std::chrono::nanoseconds d;
  try {
    d = base::ParseDuration(dur);
  } catch (const std::exception&) {
    throw invalid();
  }
  auto bound = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  return std::chrono::duration_cast<std::chrono::milliseconds>(bound.time_since_epoch()).count();
}

// Echoes the query into the result, then runs one op. Apart from list_datasets, the ops need an
// existing dataset and share one WHERE text, so filters and time bounds apply to them alike. Bad
// input is reported by throwing.
Result Store::Run(const Query& q) {
  auto start = std::chrono::steady_clock::now();
  Result r;
  r.Op = q.Op;
  r.Dataset = q.Dataset;
  r.Field = q.Field;
  r.Since = q.Since;
  r.Until = q.Until;
  auto finish = [&] {
    r.ElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return r;
  };
  if (q.Op == "list_datasets") {
    r.Datasets = ListDatasets();
    r.Dataset.clear();
    r.Field.clear();
    return finish();
  }
  if (q.Dataset.empty()) throw Error("dataset is required (use op=list_datasets to see what exists)");
  std::optional<Schema> schema = GetSchema(q.Dataset);
  if (!schema) {
    throw Errorf("dataset {} does not exist (use op=list_datasets to see what exists)", base::Quote(q.Dataset));
  }
  Where w = buildWhere(*schema, q, now());
  std::string table = quoteIdent(tableName(q.Dataset));
  // Taken once the schema and the filters are ready, and held until the return, so preparing,
  // binding and stepping happen under one lock.
  std::lock_guard lock(mu_);
  if (q.Op == "count") {
    Stmt st = db_.Prepare("SELECT count(*) FROM " + table + w.text);
    bindAll(st, w.args);
    r.Value = st.Step() ? st.Int(0) : 0;
  } else if (q.Op == "count_distinct") {
    requireField(*schema, q.Op, q.Field);
    Stmt st = db_.Prepare("SELECT count(DISTINCT " + quoteIdent(q.Field) + ") FROM " + table + w.text);
    bindAll(st, w.args);
    r.Value = st.Step() ? st.Int(0) : 0;
  } else if (q.Op == "group_by") {
    requireField(*schema, q.Op, q.Field);
    // No limit, or a negative one, means 20 groups; a request for 500 is cut to 100.
    int64_t limit = q.Limit <= 0 ? 20 : std::min<int64_t>(q.Limit, 100);
    std::string f = quoteIdent(q.Field);
    Stmt st = db_.Prepare("SELECT " + f + ", count(*) AS n FROM " + table + w.text + " GROUP BY " + f +
                          " ORDER BY n DESC LIMIT " + std::to_string(limit));
    bindAll(st, w.args);
    while (st.Step()) r.Rows.push_back(GroupRow{toJSON(st.Value(0)), st.Int(1)});
  } else if (q.Op == "stats") {
    requireField(*schema, q.Op, q.Field);
    const std::string& type = schema->Fields.at(q.Field);
    if (type != "number") {
      throw Errorf("stats needs a number field; {} is {} (for timestamps use latest or a time range)",
                   base::Quote(q.Field), type);
    }
    std::string f = quoteIdent(q.Field);
    Stmt st = db_.Prepare("SELECT count(" + f + "), min(" + f + "), max(" + f + "), avg(" + f + ") FROM " + table +
                          w.text);
    bindAll(st, w.args);
    StatsValues sv;
    // The aggregate query gives a row even when nothing matched: the count is then 0, and min, max
    // and avg are NULL, so those members are left as constructed.
    if (st.Step()) {
      sv.Count = st.Int(0);
      if (!st.IsNull(1)) sv.Min = st.Double(1);
      if (!st.IsNull(2)) sv.Max = st.Double(2);
      if (!st.IsNull(3)) sv.Avg = st.Double(3);
    }
    r.Stats = sv;
  } else if (q.Op == "latest") {
    if (schema->TimeField.empty()) throw Error("latest needs a dataset with a time_field");
    std::string cols;
    for (const auto& kv : schema->Fields) {
      if (!cols.empty()) cols += ", ";
      cols += quoteIdent(kv.first);
    }
    std::string tf = quoteIdent(schema->TimeField);
    // If the matching rows all lack a time, this leads to the error below instead of an undated
    // row. The added condition has no placeholder, so the args still line up.
    std::string where = w.text.empty() ? " WHERE " + tf + " IS NOT NULL" : w.text + " AND " + tf + " IS NOT NULL";
    Stmt st = db_.Prepare("SELECT " + cols + " FROM " + table + where + " ORDER BY " + tf + " DESC LIMIT 1");
    bindAll(st, w.args);
    if (!st.Step()) throw Error("no matching rows (dataset empty, or the filters/time range matched nothing)");
    int col = 0;
    // Walks Fields in the same order as the loop that built the column list, so column numbers and
    // names match.
    for (const auto& [field, type] : schema->Fields) {
      SqlValue v = st.Value(col++);
      if (type == "timestamp" && std::holds_alternative<int64_t>(v)) {
        r.Latest[field] = msToRFC3339(std::get<int64_t>(v));
      } else {
        r.Latest[field] = toJSON(v);
      }
    }
  } else {
    throw Errorf("unknown op {} (want list_datasets, count, count_distinct, group_by, stats, or latest)",
                 base::Quote(q.Op));
  }
  return finish();
}

int64_t Store::Prune(std::string_view name, int keepDays) {
  if (keepDays <= 0) throw Error("keep-days must be positive");
  std::optional<Schema> schema = GetSchema(name);
  if (!schema) throw Errorf("dataset {} does not exist", base::Quote(name));
  if (schema->TimeField.empty()) {
    throw Errorf("dataset {} has no time_field — age-based pruning needs one", base::Quote(name));
  }
  // The same local clock time, keepDays calendar days back.
  auto n = now();
  std::time_t secs = std::chrono::system_clock::to_time_t(n);
  auto subMs = std::chrono::duration_cast<std::chrono::milliseconds>(n.time_since_epoch()).count() % 1000;
  if (subMs < 0) subMs += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  int64_t cutoff = std::numeric_limits<int64_t>::min();  // beyond the calendar: nothing is that old
  if (keepDays <= 36500000) {
    // mktime folds an out-of-range day into earlier months: 10 March less 30 days is day -20,
    // which is 8 February in a common year.
    tm.tm_mday -= keepDays;
    // Lets mktime work out daylight saving for the target date; today's flag could move the clock
    // time by an hour.
    tm.tm_isdst = -1;
    std::time_t cut = std::mktime(&tm);
    if (cut != static_cast<std::time_t>(-1)) cutoff = static_cast<int64_t>(cut) * 1000 + subMs;
  }
  std::lock_guard lock(mu_);
  // The comparison is strict, so a row exactly at the cutoff stays, as does one whose time is
  // NULL. Changes reports on the latest write on the connection, hence the read under the same
  // lock.
  db_.Exec("DELETE FROM " + quoteIdent(tableName(name)) + " WHERE " + quoteIdent(schema->TimeField) + " < ?",
           {cutoff});
  return db_.Changes();
}

}  // namespace vux::dataset
