// Local typed datasets in one SQLite database: the registry of schemas and
// file checkpoints, ingestion of JSON lines and access-log lines (from a
// stream, or from a file followed across rotation), structured queries and
// age-based pruning.
//
// Every identifier placed in SQL text has passed the name rule
// ^[a-z][a-z0-9_]{0,63}$ and is written inside double quotes; every value is
// bound as a parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "dataset/sqlite.h"

namespace vux::dataset {

// The name rule's text, as shown in refusals.
inline constexpr std::string_view kNamePattern = "^[a-z][a-z0-9_]{0,63}$";

// The longest accepted input line, line feed included.
inline constexpr int64_t kMaxLineBytes = 1048576;

// Rows written per transaction.
inline constexpr size_t kBatchRows = 500;

struct Schema {
  std::map<std::string, std::string> Fields;  // field name -> "string" | "number" | "timestamp"
  std::string TimeField;

  // The first broken rule, as an error; nothing when the schema is sound.
  void Validate() const;
  std::vector<std::string> SortedFields() const;
  // Compact JSON with the field names in byte order (the registry form).
  std::string Canonical() const;
};
VUX_JSON_RECORD(Schema, json::Field("fields", &Schema::Fields),
                json::Field("time_field", &Schema::TimeField, json::kOmitEmpty));

struct DatasetInfo {
  std::string Name;
  std::map<std::string, std::string> Fields;
  std::string TimeField;
  int64_t RowCount = 0;
  std::string OldestTS;
  std::string NewestTS;
};
VUX_JSON_RECORD(DatasetInfo, json::Field("name", &DatasetInfo::Name), json::Field("fields", &DatasetInfo::Fields),
                json::Field("time_field", &DatasetInfo::TimeField, json::kOmitEmpty),
                json::Field("row_count", &DatasetInfo::RowCount),
                json::Field("oldest_ts", &DatasetInfo::OldestTS, json::kOmitEmpty),
                json::Field("newest_ts", &DatasetInfo::NewestTS, json::kOmitEmpty));

struct IngestStats {
  std::string Dataset;
  int64_t RowsOK = 0;
  int64_t RowsRejected = 0;
  std::vector<std::string> FirstErrors;
};
VUX_JSON_RECORD(IngestStats, json::Field("dataset", &IngestStats::Dataset),
                json::Field("rows_ok", &IngestStats::RowsOK),
                json::Field("rows_rejected", &IngestStats::RowsRejected),
                json::Field("first_errors", &IngestStats::FirstErrors, json::kOmitEmpty));

struct IngestOptions {
  bool Strict = false;
  bool Replace = false;
  std::string Format;  // "jsonl" (also when empty) or "combined"
};

struct TailOptions {
  std::string Path;
  bool Follow = false;
  std::chrono::milliseconds PollInterval{0};  // 0 or less: one second
  IngestOptions Options;
};

// A failed ingestion still reports how far it got.
class IngestError : public Error {
 public:
  IngestError(std::exception_ptr cause, IngestStats stats)
      : Error(ErrorText(cause), cause), stats_(std::move(stats)) {}
  const IngestStats& stats() const { return stats_; }

 private:
  IngestStats stats_;
};

struct Filter {
  std::string Field;
  std::string Op;
  std::string Value;
};
VUX_JSON_RECORD(Filter, json::Field("field", &Filter::Field), json::Field("op", &Filter::Op),
                json::Field("value", &Filter::Value));

struct Query {
  std::string Dataset;
  std::string Op;
  std::string Field;
  std::vector<Filter> Filters;
  std::string Since;
  std::string Until;
  int64_t Limit = 0;
};
VUX_JSON_RECORD(Query, json::Field("dataset", &Query::Dataset), json::Field("op", &Query::Op),
                json::Field("field", &Query::Field), json::Field("filters", &Query::Filters, json::kOmitEmpty),
                json::Field("since", &Query::Since, json::kOmitEmpty),
                json::Field("until", &Query::Until, json::kOmitEmpty),
                json::Field("limit", &Query::Limit, json::kOmitEmpty));

struct GroupRow {
  json::Value Key;  // text, number, or null
  int64_t Count = 0;
};
VUX_JSON_RECORD(GroupRow, json::Field("key", &GroupRow::Key), json::Field("count", &GroupRow::Count));

struct StatsValues {
  int64_t Count = 0;
  std::optional<double> Min;
  std::optional<double> Max;
  std::optional<double> Avg;
};
VUX_JSON_RECORD(StatsValues, json::Field("count", &StatsValues::Count),
                json::Field("min", &StatsValues::Min, json::kOmitEmpty),
                json::Field("max", &StatsValues::Max, json::kOmitEmpty),
                json::Field("avg", &StatsValues::Avg, json::kOmitEmpty));

struct Result {
  std::string Op;
  std::string Dataset;
  std::string Field;
  std::optional<int64_t> Value;
  std::vector<GroupRow> Rows;
  std::optional<StatsValues> Stats;
  std::map<std::string, json::Value> Latest;
  std::vector<DatasetInfo> Datasets;
  std::string Since;
  std::string Until;
  int64_t ElapsedMs = 0;
};
VUX_JSON_RECORD(Result, json::Field("op", &Result::Op), json::Field("dataset", &Result::Dataset, json::kOmitEmpty),
                json::Field("field", &Result::Field, json::kOmitEmpty),
                json::Field("value", &Result::Value, json::kOmitEmpty),
                json::Field("rows", &Result::Rows, json::kOmitEmpty),
                json::Field("stats", &Result::Stats, json::kOmitEmpty),
                json::Field("latest", &Result::Latest, json::kOmitEmpty),
                json::Field("datasets", &Result::Datasets, json::kOmitEmpty),
                json::Field("since", &Result::Since, json::kOmitEmpty),
                json::Field("until", &Result::Until, json::kOmitEmpty),
                json::Field("elapsed_ms", &Result::ElapsedMs));

// The data directory: $VUX_AGENT_DIR when set and not empty, else
// <home>/.vux/agent.
std::string DefaultDir();

void ValidateDatasetName(std::string_view name);

// Reads a schema file (only a regular file of at most kMaxSchemaFileBytes)
// and validates it.
Schema LoadSchemaFile(const std::string& path);
inline constexpr size_t kMaxSchemaFileBytes = 1 << 20;

// "ds_" + name.
std::string tableName(std::string_view dataset);
// The identifier inside double quotes (names have passed the name rule).
std::string quoteIdent(std::string_view name);

// Type coercion of one JSON value to the column value of a field type.
SqlValue CoerceValue(const json::Value& v, std::string_view type);
int64_t CoerceTimestamp(const json::Value& v);
int64_t numericTimestampToMs(double v);

// The line parsers: a record of named values, or an error.
using Record = json::Value;  // a JSON object (or null: no values)
Record parseJSONLine(std::string_view line);
Record parseCombinedLine(std::string_view line);

std::string buildInsertSQL(std::string_view dataset, const std::vector<std::string>& fields);

// "%" + value with \, % and _ escaped by a backslash + "%".
std::string escapeLike(std::string_view v);
// An RFC 3339 instant or a relative time ("-24h", "-7d") against now, in
// Unix milliseconds.
int64_t parseTimeBound(std::string_view text, std::chrono::system_clock::time_point now);

class Store {
 public:
  // Opens (creating when missing) data.db in dir ("" = DefaultDir()).
  static std::unique_ptr<Store> Open(const std::string& dir = "");
  ~Store();
  void Close();

  const std::string& Dir() const { return dir_; }
  // The connection; the store serialises its own use of it, so other users
  // hold Mutex() while they use it.
  Db& DB() { return db_; }
  std::recursive_mutex& Mutex() { return mu_; }

  // The stored schema, or nothing when the dataset does not exist.
  std::optional<Schema> GetSchema(std::string_view name);
  void EnsureDataset(std::string_view name, const Schema& schema, bool replace);
  std::vector<DatasetInfo> ListDatasets();

  // Reads lines to the end of in. Throws IngestError (with the counts) on
  // failure.
  IngestStats Ingest(std::string_view name, const Schema& schema, std::istream& in, const IngestOptions& opts);
  // The same over a read function (returns 0 at the end, throws on error).
  IngestStats Ingest(std::string_view name, const Schema& schema,
                     const std::function<size_t(char*, size_t)>& read, const IngestOptions& opts);
  // Ingests a file from its checkpoint; with Follow keeps reading as it grows
  // until ctx is cancelled. Cancellation ends the run without error.
  IngestStats IngestFile(const Context& ctx, std::string_view name, const Schema& schema, const TailOptions& opts);

  Result Run(const Query& q);
  int64_t Prune(std::string_view name, int keepDays);

  // The clock for relative times and the pruning cutoff (tests replace it).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

 private:
  Store() = default;
  std::recursive_mutex mu_;
  Db db_;
  std::string dir_;
};

}  // namespace vux::dataset
