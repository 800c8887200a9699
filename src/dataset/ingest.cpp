// Ingestion: line parsers, type coercion, batched inserts, and file
// ingestion with a checkpoint committed in the same transaction as its rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/fd.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/text.h"
#include "base/unicode.h"
#include "dataset/clock.h"
#include "dataset/dataset.h"
#include "dataset/line_reader.h"

namespace vux::dataset {

namespace {

using Parser = Record (*)(std::string_view);

Parser parserFor(std::string_view format) {
  if (format.empty() || format == "jsonl") return parseJSONLine;
  if (format == "combined") return parseCombinedLine;
  throw Errorf("unknown format {} (want jsonl or combined)", base::Quote(format));
}

// Go's %T of a decoded JSON value.
std::string goTypeName(const json::Value& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  if (v.is_string()) return "string";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return "<nil>";
}

// Unix milliseconds of an RFC 3339 text; sub-millisecond digits dropped.
std::optional<int64_t> rfc3339Ms(std::string_view s) {
  base::Time t;
  try {
    t = base::ParseRFC3339(s);
  } catch (const std::exception&) {
    // Not an error yet: CoerceTimestamp goes on to try the text as a number.
    return std::nullopt;
  }
  return t.unix * 1000 + t.nanos / 1000000;
}

// "02/Jan/2006:15:04:05 -0700" of access logs.
int64_t parseLogTime(std::string_view s) {
  static constexpr std::string_view kLayout = "02/Jan/2006:15:04:05 -0700";
  auto bad = [&](std::string_view why) -> Error {
    return Errorf("bad timestamp {}: parsing time {} as {}: {}", base::Quote(s), base::Quote(s),
                  base::Quote(kLayout), why);
  };
  // Checked first because the fixed offsets below index s without further bounds checks: the
  // layout has 26 characters, with the zone sign at 21 and the last digit at 25.
  if (s.size() != kLayout.size()) throw bad("wrong length");
  auto digits = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') throw bad("cannot parse number");
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto expect = [&](size_t at, char c) {
    if (s[at] != c) throw bad("unexpected separator");
  };
  // Compared with lower-cased input, so Jan, JAN and jan are all accepted.
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  int day = digits(0, 2);
  expect(2, '/');
  int month = 0;
  for (int m = 0; m < 12; m++) {
    bool eq = true;
    for (int i = 0; i < 3; i++) {
      char c = s[3 + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kMonths[m][i]) eq = false;
    }
    if (eq) month = m + 1;
  }
  if (month == 0) throw bad("month out of range");
  expect(6, '/');
  int year = digits(7, 4);
  expect(11, ':');
  int hour = digits(12, 2);
  expect(14, ':');
  int minute = digits(15, 2);
  expect(17, ':');
  int second = digits(18, 2);
  expect(20, ' ');
  if (s[21] != '+' && s[21] != '-') throw bad("bad zone offset");
  int zh = digits(22, 2);
  int zm = digits(24, 2);
  if (hour > 23 || minute > 59 || second > 59 || zm > 59) throw bad("value out of range");
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The Gregorian rule: February has 29 days in 2000 and 2024 but 28 in 1900.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > maxDay) throw bad("day out of range");
  // The sign covers hours and minutes together: -0730 gives -(25200 + 1800) = -27000 seconds.
  int32_t offset = (zh * 3600 + zm * 60) * (s[21] == '-' ? -1 : 1);
  base::Time t = base::FromCivil(year, month, day, hour, minute, second, 0, offset);
  return t.unix * 1000;
}

// The set of \s in RE2 syntax. Vertical tab is not in it and so counts as part of a token.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of a run of non-space bytes starting at i.
size_t nonSpaceRun(std::string_view s, size_t i) {
  while (i < s.size() && !isSpace(s[i])) i++;
  return i;
}

// Views into the line given to matchCombined, valid only as long as that text lives. A failed
// match may leave some of them set.
struct CombinedParts {
  std::string_view ip, ts, method, path, status, bytes;
};

// A hand-written matcher of the access-log pattern
//   ^(\S+) \S+ \S+ \[([^\]]+)\] "(\S+) (\S+)[^"]*" (\d{3}) (\d+|-)
// with the same groups a backtracking match gives (the tests compare it with
// the pattern itself); anything after the byte count is ignored.
bool matchCombined(std::string_view s, CombinedParts& out) {
  size_t i = 0;
  size_t e = nonSpaceRun(s, i);
  // The run stops at any space character, but the pattern wants a plain blank, so a tab here is no
  // match.
  if (e == i || e >= s.size() || s[e] != ' ') return false;
  out.ip = s.substr(0, e);
  // The second and third tokens must be present but are not kept.
  for (int token = 0; token < 2; token++) {
    i = e + 1;
    e = nonSpaceRun(s, i);
    if (e == i || e >= s.size() || s[e] != ' ') return false;
  }
  i = e + 1;
  if (i >= s.size() || s[i] != '[') return false;
  size_t close = s.find(']', i + 1);
  if (close == std::string_view::npos || close == i + 1) return false;
  out.ts = s.substr(i + 1, close - i - 1);
  i = close + 1;
  // i is at most s.size(), so at the end of the line substr gives a shorter view and the
  // comparison fails without throwing.
  if (s.substr(i, 2) != " \"") return false;
  i += 2;
  e = nonSpaceRun(s, i);
  if (e == i || e >= s.size() || s[e] != ' ') return false;
  out.method = s.substr(i, e - i);
  i = e + 1;
  size_t pathEnd = nonSpaceRun(s, i);
  // The path is the longest non-space run after which the rest matches.
  // Ends that share the first quote after them share the outcome, so only
  // the run's end and the positions of quotes inside the run are tried.
  size_t end = pathEnd;
  // For "GET /x" 200 12 the run is /x" with the closing quote included, and no quote after it
  // fits. The step back at the bottom moves end onto that quote, the status and count then match
  // behind it, and the path comes out as /x.
  while (end > i) {
    size_t quote = s.find('"', end);
    if (quote != std::string_view::npos) {
      size_t k = quote + 1;
      // The size test comes first and covers the five characters read after it. b may then equal
      // s.size(), in which case d stays at b and the match fails.
      if (k + 5 <= s.size() && s[k] == ' ' && isDigit(s[k + 1]) && isDigit(s[k + 2]) && isDigit(s[k + 3]) &&
          s[k + 4] == ' ') {
        size_t b = k + 5;
        size_t d = b;
        while (d < s.size() && isDigit(s[d])) d++;
        if (d == b && b < s.size() && s[b] == '-') d = b + 1;
        if (d > b) {
          out.path = s.substr(i, end - i);
          out.status = s.substr(k + 1, 3);
          out.bytes = s.substr(b, d - b);
          return true;
        }
      }
    }
    size_t r = s.rfind('"', end - 1);
    // A quote at i would leave an empty path, which the pattern does not allow.
    if (r == std::string_view::npos || r <= i) return false;
    end = r;
  }
  return false;
}

// One ingestion run: the parser, the pending rows and the counts.
class Ingestor {
 public:
  // Keeps references to the database and its mutex, so both must outlive the run. Fields come out
  // of a std::map in byte order, and fields_, types_ and the question marks of insertSQL_ share
  // that order; bind positions depend on it.
  Ingestor(Db& db, std::recursive_mutex& mu, std::string_view name, const Schema& schema, Parser parse,
           bool strict)
      : db_(db), mu_(mu), parse_(parse), strict_(strict) {
    stats.Dataset = std::string(name);
    for (const auto& [f, t] : schema.Fields) {
      fields_.push_back(f);
      types_.push_back(t);
    }
    insertSQL_ = buildInsertSQL(name, fields_);
    pending_.reserve(kBatchRows * fields_.size());
  }

  // A row counts as OK once it is coerced and queued, before the flush that stores it.
  IngestStats stats;

  // The test avoids a division by zero for a schema without fields.
  size_t pendingRows() const { return fields_.empty() ? 0 : pending_.size() / fields_.size(); }

  // Returns the strict-mode error (nothing otherwise).
  std::exception_ptr line(std::string_view raw, int64_t lineNo) {
    std::string_view text = base::TrimSpace(raw);
    // Blank lines count neither as accepted nor as rejected, though the caller has already
    // numbered them.
    if (text.empty()) return nullptr;
    // coerce appends value by value and can throw midway. With three fields and a bad third one,
    // two stray values would remain and shift the columns of every later row, so the vector is cut
    // back to this mark.
    size_t mark = pending_.size();
    try {
      Record rec = parse_(text);
      coerce(rec);
    } catch (...) {
      pending_.resize(mark);
      return reject(lineNo, std::current_exception());
    }
    stats.RowsOK++;
    return nullptr;
  }

  std::exception_ptr oversized(int64_t lineNo, int64_t bytes) {
    return reject(lineNo, std::make_exception_ptr(
                              Errorf("line exceeds the {}-byte limit ({} bytes)", kMaxLineBytes, bytes)));
  }

  // Writes the pending rows, and runs the checkpoint step, in one
  // transaction.
  void flush(const std::function<void()>& checkpoint = nullptr) {
    if (pending_.empty() && !checkpoint) return;
    // Taken before the transaction opens, so that on every way out the transaction ends before the
    // lock is released.
    std::lock_guard lock(mu_);
    Tx tx(db_);
    if (!pending_.empty()) {
      Stmt st = db_.Prepare(insertSQL_);
      size_t n = fields_.size();
      for (size_t i = 0; i < pending_.size(); i += n) {
        // SQLite numbers parameters from 1.
        for (size_t j = 0; j < n; j++) st.Bind(static_cast<int>(j + 1), pending_[i + j]);
        st.Exec();
        st.Reset();
      }
    }
    // Runs after the inserts and before the commit, so a throw from it undoes the rows as well.
    // pending_ is cleared only once the commit has succeeded.
    if (checkpoint) checkpoint();
    tx.Commit();
    pending_.clear();
  }

 private:
  // Appends one value per field or throws partway. Missing and null fields become NULL instead of
  // errors, and keys the schema does not name are ignored.
  void coerce(const Record& rec) {
    for (size_t i = 0; i < fields_.size(); i++) {
      if (!rec.is_object()) {
        pending_.emplace_back(std::monostate{});
        continue;
      }
      auto it = rec.find(fields_[i]);
      if (it == rec.end() || it->is_null()) {
        pending_.emplace_back(std::monostate{});
        continue;
      }
      try {
        pending_.push_back(CoerceValue(*it, types_[i]));
      } catch (...) {
        throw Wrapf(std::current_exception(), "field {}", base::Quote(fields_[i]));
      }
    }
  }

  // Counts each rejection but keeps the text of only the first five. The result is set only in
  // strict mode, and a set result is what makes the caller end the run.
  std::exception_ptr reject(int64_t lineNo, std::exception_ptr reason) {
    stats.RowsRejected++;
    if (stats.FirstErrors.size() < 5) {
      stats.FirstErrors.push_back(fmt::format("line {}: {}", lineNo, ErrorText(reason)));
    }
    if (strict_) return std::make_exception_ptr(Wrapf(reason, "line {}", lineNo));
    return nullptr;
  }

  Db& db_;
  std::recursive_mutex& mu_;
  Parser parse_;
  bool strict_;
  std::vector<std::string> fields_;
  std::vector<std::string> types_;
  std::string insertSQL_;
  std::vector<SqlValue> pending_;  // row after row, one value per field
};

[[noreturn]] void fail(std::exception_ptr err, const IngestStats& stats) { throw IngestError(err, stats); }

// Attaches the counts to whatever f throws. stats is a reference, so the error carries the counts
// as they stand at the throw, not at the call; an IngestError passes through so that it is not
// wrapped twice.
template <typename F>
void guard(const IngestStats& stats, F&& f) {
  try {
    f();
  } catch (const IngestError&) {
    throw;
  } catch (...) {
    fail(std::current_exception(), stats);
  }
}

// Flushes, dropping the flush's own error (the caller has a better one).
void flushQuietly(Ingestor& ing, const std::function<void()>& checkpoint = nullptr) {
  try {
    ing.flush(checkpoint);
  } catch (...) {
  }
}

// Done ends the whole ingestion; Reopen makes IngestFile open the path again.
enum class Consumed { Done, Reopen };

}  // namespace

Record parseJSONLine(std::string_view line) {
  json::Value v;
  try {
    v = json::Parse(line);
  } catch (const std::exception& e) {
    throw Errorf("not a JSON object: {}", e.what());
  }
  if (v.is_null()) return v;  // decodes to no values: every column NULL
  if (!v.is_object()) {
    // The doubled braces are fmt's escape for a literal {} in the message.
    throw Errorf("not a JSON object: json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                 json::Decoder::KindOf(v));
  }
  return v;
}

Record parseCombinedLine(std::string_view line) {
  CombinedParts m;
  if (!matchCombined(line, m)) throw Error("not a combined-format access log line");
  int64_t ms = parseLogTime(m.ts);
  json::Value rec = json::Value::object();
  rec["ip"] = std::string(m.ip);
  // JSON numbers travel as doubles; millisecond times of four-digit years are far below 2^53 and
  // stay exact.
  rec["ts"] = static_cast<double>(ms);
  rec["method"] = std::string(m.method);
  rec["path"] = std::string(m.path);
  rec["status"] = base::ParseFloat(m.status);
  double b = 0;
  // A dash is stored as 0, the same as a logged count of 0.
  if (m.bytes != "-") b = base::ParseFloat(m.bytes);
  rec["bytes"] = b;
  return rec;
}

// The unit is chosen by magnitude: nanoseconds from 1e17, microseconds from 1e14, milliseconds
// from 1e11, seconds below that. So 1700000000, 1700000000000 and 1700000000000000 all give
// 1700000000000.
int64_t numericTimestampToMs(double v) {
  if (!std::isfinite(v)) throw Errorf("timestamp {} is not a finite number", base::FormatFloatV(v));
  double a = std::fabs(v);
  double ms;
  if (a >= 1e17) {
    ms = v / 1e6;
  } else if (a >= 1e14) {
    ms = v / 1e3;
  } else if (a >= 1e11) {
    ms = v;
  } else {
    ms = v * 1000;
  }
  ms = std::trunc(ms);
  // Casting a double outside the int64 range is undefined behaviour. The bounds differ because
  // -2^63 fits and 2^63 does not.
  if (ms >= 9223372036854775808.0 || ms < -9223372036854775808.0) {
    throw Errorf("timestamp {} is out of range", base::FormatFloatV(v));
  }
  return static_cast<int64_t>(ms);
}

// Text is tried as RFC 3339 first and as a number second, so "1700000000" in quotes gets the same
// unit rule as the bare number.
int64_t CoerceTimestamp(const json::Value& v) {
  if (v.is_number()) return numericTimestampToMs(v.get<double>());
  if (v.is_string()) {
    const std::string& raw = v.get_ref<const std::string&>();
    std::string_view s = base::TrimSpace(raw);
    if (auto ms = rfc3339Ms(s)) return *ms;
    double d;
    try {
      d = base::ParseFloat(s);
    } catch (const std::exception&) {
      throw Errorf("{} is not RFC3339 or a unix timestamp", base::Quote(raw));
    }
    return numericTimestampToMs(d);
  }
  throw Errorf("expected a timestamp, got {}", goTypeName(v));
}

// A number field takes numbers and numeric text but not booleans. A string field takes anything:
// what is not text already is stored as its JSON form, so true becomes the text true.
SqlValue CoerceValue(const json::Value& v, std::string_view type) {
  if (type == "number") {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
      const std::string& raw = v.get_ref<const std::string&>();
      try {
        return base::ParseFloat(base::TrimSpace(raw));
      } catch (const std::exception&) {
        throw Errorf("{} is not a number", base::Quote(raw));
      }
    }
    throw Errorf("expected a number, got {}", goTypeName(v));
  }
  if (type == "string") {
    if (v.is_string()) return v.get<std::string>();
    try {
      return json::Marshal(v);
    } catch (const std::exception&) {
      throw Error("not stringifiable");
    }
  }
  if (type == "timestamp") return CoerceTimestamp(v);
  throw Errorf("unknown type {}", base::Quote(type));
}

// For dataset hits with fields ip and ts this gives INSERT INTO "ds_hits" ("ip", "ts") VALUES (?,
// ?).
std::string buildInsertSQL(std::string_view dataset, const std::vector<std::string>& fields) {
  std::string cols, marks;
  for (const std::string& f : fields) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += quoteIdent(f);
    marks += "?";
  }
  return "INSERT INTO " + quoteIdent(tableName(dataset)) + " (" + cols + ") VALUES (" + marks + ")";
}

IngestStats Store::Ingest(std::string_view name, const Schema& schema, std::istream& in,
                          const IngestOptions& opts) {
  return Ingest(
      name, schema,
      [&in](char* p, size_t n) -> size_t {
        if (in.bad()) throw Error("stream error");
        in.read(p, static_cast<std::streamsize>(n));
        // Reaching the end sets only the eof and fail bits, which is no error: the short count is
        // returned, and the next call reads nothing and returns 0.
        if (in.bad()) throw Error("stream error");
        return static_cast<size_t>(in.gcount());
      },
      opts);
}

IngestStats Store::Ingest(std::string_view name, const Schema& schema,
                          const std::function<size_t(char*, size_t)>& read, const IngestOptions& opts) {
  IngestStats empty;
  empty.Dataset = std::string(name);
  Parser parse = nullptr;
  // The format is checked before EnsureDataset, so an unknown one is refused before Replace can
  // touch stored data. No counts exist yet, hence the empty stats.
  guard(empty, [&] {
    parse = parserFor(opts.Format);
    EnsureDataset(name, schema, opts.Replace);
  });
  Ingestor ing(db_, mu_, name, schema, parse, opts.Strict);
  LineReader lr(read, kMaxLineBytes);
  int64_t lineNo = 0;
  LineReader::Line line;
  while (true) {
    bool got;
    try {
      got = lr.next(line);
    } catch (...) {
      // Rows queued before the failure are still written, so the error ends the run without
      // undoing earlier lines.
      flushQuietly(ing);
      fail(std::make_exception_ptr(Wrap(std::current_exception(), "read input")), ing.stats);
    }
    if (!got) break;
    lineNo++;
    std::exception_ptr err = line.oversized ? ing.oversized(lineNo, line.bytes) : ing.line(line.text, lineNo);
    if (err) {
      flushQuietly(ing);
      fail(err, ing.stats);
    }
    if (ing.pendingRows() >= kBatchRows) guard(ing.stats, [&] { ing.flush(); });
  }
  std::exception_ptr err;
  // A last line without a line feed is still inside the reader when the loop ends. It is treated
  // as a full line here, because a stream has no later run that could finish it.
  if (lr.discarded() > 0) {
    err = ing.oversized(++lineNo, lr.pendingBytes());
  } else if (!lr.held().empty()) {
    err = ing.line(lr.held(), ++lineNo);
  }
  if (err) {
    flushQuietly(ing);
    fail(err, ing.stats);
  }
  guard(ing.stats, [&] { ing.flush(); });
  return ing.stats;
}

// Runs consume on the file and opens the path again whenever it asks for that, so one call can
// follow a log through several rotations. The Ingestor lives outside that loop, which lets the
// counts run on from file to file.
IngestStats Store::IngestFile(const Context& ctx, std::string_view name, const Schema& schema,
                              const TailOptions& opts) {
  IngestStats empty;
  empty.Dataset = std::string(name);
  Parser parse = nullptr;
  guard(empty, [&] {
    if (opts.Path.empty()) throw Error("source path is required");
    parse = parserFor(opts.Options.Format);
    EnsureDataset(name, schema, opts.Options.Replace);
  });
  const std::string& path = opts.Path;
  auto poll = opts.PollInterval.count() > 0 ? std::chrono::milliseconds(opts.PollInterval)
                                            : std::chrono::milliseconds(1000);
  // Waits one poll interval; false when the context ended first.
  auto waitOrDone = [&] { return !ctx.WaitFor(poll); };
  Ingestor ing(db_, mu_, name, schema, parse, opts.Options.Strict);
  // Counts lines read by this run, across reopened files; after resuming from a checkpoint it is
  // not the line's position in the file.
  int64_t lineNo = 0;
  const std::string dataset(name);

  auto consume = [&](int fd) -> Consumed {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error("stat " + path + ": " + base::ErrnoText(errno));
    int64_t inode = static_cast<int64_t>(st.st_ino);
    int64_t ckInode = 0, ckOffset = 0;
    bool ckFound = false;
    {
      // The block ends the lock and the read statement before any file reading starts.
      std::lock_guard lock(mu_);
      Stmt q = db_.Prepare("SELECT inode, \"offset\" FROM _ingest_sources WHERE dataset = ? AND path = ?");
      q.BindText(1, dataset);
      q.BindText(2, path);
      if (q.Step()) {
        ckInode = q.Int(0);
        ckOffset = q.Int(1);
        ckFound = true;
      }
    }
    // Resumes only in the same file and only if it still reaches the offset. With a checkpoint at
    // 800, a size of 1000 continues at 800, while a size of 300 or another inode starts at 0.
    int64_t start = (ckInode == inode && static_cast<int64_t>(st.st_size) >= ckOffset) ? ckOffset : 0;
    if (::lseek(fd, start, SEEK_SET) < 0) throw Error("seek " + path + ": " + base::ErrnoText(errno));
    // consumed is the offset just past the last line handled, saved the offset last known to be
    // stored. After a rotation they differ from the start (0 against 800), so even a new file
    // without lines gets its checkpoint written.
    int64_t consumed = start;
    int64_t saved = ckOffset;
    // The checkpoint moves only from where this run last saw it: when
    // another ingest of the same file has moved it meanwhile, its rows are
    // committed already, so this batch is rolled back rather than added a
    // second time, and the run ends.
    auto checkpoint = [&] {
      const int64_t now = nowMs();
      if (ckFound) {
        db_.Exec(
            "UPDATE _ingest_sources SET inode = ?, \"offset\" = ?, updated_at = ? "
            "WHERE dataset = ? AND path = ? AND inode = ? AND \"offset\" = ?",
            {inode, consumed, now, dataset, path, ckInode, ckOffset});
      } else {
        db_.Exec(
            "INSERT INTO _ingest_sources (dataset, path, inode, \"offset\", updated_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(dataset, path) DO NOTHING",
            {dataset, path, inode, consumed, now});
      }
      // No changed row means that the UPDATE did not find the expected inode and offset, or that
      // the INSERT met a row added since the lookup.
      if (db_.Changes() != 1) {
        throw Errorf("another ingest of {} into dataset {} is running: the checkpoint moved under this run, "
                     "whose last batch was not added",
                     base::Quote(path), base::Quote(dataset));
      }
    };
    // Rejected and blank lines queue no rows but still move consumed, so a checkpoint can be due
    // on its own.
    auto due = [&] { return ing.pendingRows() > 0 || consumed != saved; };
    // The variables move only after the commit; when flush throws, they still describe the
    // checkpoint last seen.
    auto flushCk = [&] {
      ing.flush(checkpoint);
      saved = consumed;
      ckFound = true;
      ckInode = inode;
      ckOffset = consumed;
    };
    LineReader lr(
        [&](char* p, size_t n) -> size_t {
          while (true) {
            ssize_t r = ::read(fd, p, n);
            if (r >= 0) return static_cast<size_t>(r);
            if (errno != EINTR) throw Error("read " + path + ": " + base::ErrnoText(errno));
          }
        },
        kMaxLineBytes);
    LineReader::Line line;
    uint32_t sinceCheck = 0;
    while (true) {
      // The context is looked at once in 256 passes to keep the cost per line low.
      if (++sinceCheck >= 256) {
        sinceCheck = 0;
        if (ctx.Done()) break;
      }
      bool got;
      try {
        got = lr.next(line);
      } catch (...) {
        auto err = std::current_exception();
        // Saves the lines already handled; an error of this save gives way to the read error.
        if (due()) {
          try {
            flushCk();
          } catch (...) {
          }
        }
        std::rethrow_exception(err);
      }
      if (got) {
        lineNo++;
        std::exception_ptr err = line.oversized ? ing.oversized(lineNo, line.bytes) : ing.line(line.text, lineNo);
        if (err) {
          // consumed does not include the refused line yet, so the checkpoint stops in front of it
          // and the next run meets it again.
          if (due()) {
            try {
              flushCk();
            } catch (...) {
            }
          }
          std::rethrow_exception(err);
        }
        // Must happen before the flush below: otherwise the row would be stored with an offset in
        // front of its own line and be added again on resuming.
        consumed += line.bytes;
        if (ing.pendingRows() >= kBatchRows) flushCk();
        continue;
      }
      // The end of the file for now.
      if (due()) flushCk();
      // An unfinished last line is neither ingested nor part of consumed, so a later run reads it
      // again from its first byte.
      if (!opts.Follow) return Consumed::Done;
      bool grown = false;
      while (!grown) {
        if (!waitOrDone()) return Consumed::Done;
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0) continue;  // missing for a moment during rotation
        // Another inode under the path means rotation, and a size below consumed means the file
        // was cut short. Both go back through consume, which picks the new starting offset.
        if (static_cast<int64_t>(now.st_ino) != inode) return Consumed::Reopen;
        if (static_cast<int64_t>(now.st_size) < consumed) return Consumed::Reopen;
        // Bytes of an unfinished line are already in the reader, so only growth beyond them
        // counts: with consumed at 900 and 40 pending, the size must exceed 940.
        if (static_cast<int64_t>(now.st_size) > consumed + lr.pendingBytes()) grown = true;
      }
      sinceCheck = 256;  // look at the context before reading on
    }
    // Reached only through the break on cancellation; keeps the work done since the last flush.
    if (due()) flushCk();
    return Consumed::Done;
  };

  guard(ing.stats, [&] {
    while (true) {
      if (ctx.Done()) return;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        // The path can be absent between the rename and the creation of a new file. With Follow
        // this is waited out, also for a file that does not exist yet when the run starts.
        if (opts.Follow && err == ENOENT) {
          if (!waitOrDone()) return;
          continue;
        }
        throw Error("open " + path + ": " + base::ErrnoText(err));
      }
      // Closes the descriptor at the end of each pass, whether consume returns or throws.
      base::Fd owned(fd);
      if (consume(fd) == Consumed::Done) return;
    }
  });
  return ing.stats;
}

}  // namespace vux::dataset
