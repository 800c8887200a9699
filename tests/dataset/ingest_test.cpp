/*
 * Exercises the path from input text to stored rows, lowest layer first: value coercion, the JSON
 * and combined-log parsers, the insert statement and the line reader, then whole ingests into a
 * temporary store. Stream ingests hand over a string and read it to its end, while file ingests
 * keep a byte offset in the database, so a later run resumes where the last one stopped. Rows and
 * offsets are mostly checked by querying the database directly with the sqlite3 shell. The file
 * tests build up state step by step, so each expected count depends on the appends and runs before
 * it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/text.h"
#include "dataset/line_reader.h"
#include "helpers.h"

namespace vux::dataset::testing {
namespace {

// Puts the stored type in front of the value, so that the number 42 and the text "42" compare as
// different. The indexes follow the order of the variant's alternatives; reordering those would
// make std::get throw here.
std::string valueText(const SqlValue& v) {
  switch (v.index()) {
    case 1: return "int:" + std::to_string(std::get<int64_t>(v));
    case 2: return "real:" + base::FormatFloatV(std::get<double>(v));
    case 3: return "text:" + std::get<std::string>(v);
    default: return "null";
  }
}

TEST(Coerce, Values) {
  struct Case {
    std::string json;
    std::string type;
    std::string want;  // valueText, or "error:<text>"
  };
  // Numbers may arrive as text with blanks around them, but a refusal quotes the text untrimmed,
  // and string fields keep their blanks. Objects and arrays going into a string field are written
  // back as JSON, with keys sorted and <, & and > escaped.
  const Case cases[] = {
      {"12", "number", "real:12"},
      {"\" 12.5 \"", "number", "real:12.5"},
      {"\"abc\"", "number", "error:\"abc\" is not a number"},
      {"\" x \"", "number", "error:\" x \" is not a number"},
      {"true", "number", "error:expected a number, got bool"},
      {"[1]", "number", "error:expected a number, got []interface {}"},
      {"\"  keep  \"", "string", "text:  keep  "},
      {"42", "string", "text:42"},
      {"1e21", "string", "text:1e+21"},
      {"0.000001", "string", "text:0.000001"},
      {"true", "string", "text:true"},
      {R"({"b":1,"a":true})", "string", R"(text:{"a":true,"b":1})"},
      {R"(["<&>"])", "string", R"(text:["\u003c\u0026\u003e"])"},
      {"1", "blob", "error:unknown type \"blob\""},
      {"{}", "timestamp", "error:expected a timestamp, got map[string]interface {}"},
      {"\"yesterday\"", "timestamp", "error:\"yesterday\" is not RFC3339 or a unix timestamp"},
  };
  // A returned value and a thrown message both end up in got, so one table covers successes and
  // refusals.
  for (const Case& c : cases) {
    std::string got;
    try {
      got = valueText(CoerceValue(json::Parse(c.json), c.type));
    } catch (const std::exception& e) {
      got = std::string("error:") + e.what();
    }
    EXPECT_EQ(got, c.want) << c.json << " as " << c.type;
  }
}

// Seconds, milliseconds, microseconds, nanoseconds, RFC3339 text and numeric text must all land on
// the same millisecond. Digits finer than that are cut: .123456789 gives 123 ms.
TEST(Coerce, TimestampsOfOneInstantAgree) {
  const int64_t want = 1714564800123;
  for (std::string form : {"1714564800.123", "1714564800123", "1714564800123000", "1714564800123000000",
                           "\"2024-05-01T12:00:00.123Z\"", "\"2024-05-01T12:00:00.123456789Z\"",
                           "\"2024-05-01T14:00:00.123+02:00\"", "\" 1714564800.123 \""}) {
    EXPECT_EQ(CoerceTimestamp(json::Parse(form)), want) << form;
  }
  EXPECT_EQ(CoerceTimestamp(json::Parse("\"2024-05-01T12:00:00Z\"")), 1714564800000);
  EXPECT_EQ(CoerceTimestamp(json::Parse("\"1714564800\"")), 1714564800000);
  // Magnitude edges and truncation toward zero.
  EXPECT_EQ(numericTimestampToMs(99999999999), 99999999999000);   // below 1e11: seconds
  // The unit is chosen by magnitude. From 1e11 the number counts as milliseconds and stays as it
  // is; 1e14 is divided by 1000 and 1e17 by 1000000, so all three give the same result.
  EXPECT_EQ(numericTimestampToMs(1e11), 100000000000);            // milliseconds
  EXPECT_EQ(numericTimestampToMs(1e14), 100000000000);            // microseconds
  EXPECT_EQ(numericTimestampToMs(1e17), 100000000000);            // nanoseconds
  // -1.9999 seconds is -1999.9 ms, which truncates to -1999; rounding down would give -2000.
  EXPECT_EQ(numericTimestampToMs(-1.9999), -1999);
  EXPECT_THROW(CoerceTimestamp(json::Parse("\"NaN\"")), Error);
  // Even read as nanoseconds, 1e300 is far beyond an int64, so it has to be refused before the
  // conversion.
  EXPECT_THROW(numericTimestampToMs(1e300), Error);
}

// null is accepted and stays null, which an ingest later stores as a row of NULLs. Other values
// that are not objects share one message prefix with malformed JSON.
TEST(Parsers, JSONLines) {
  EXPECT_TRUE(parseJSONLine("null").is_null());
  EXPECT_EQ(parseJSONLine(R"({"a":1})")["a"], 1);
  for (std::string bad : {"[1,2]", "42", "\"str\"", "{", "nope"}) {
    try {
      parseJSONLine(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("not a JSON object: ", 0), 0u) << e.what();
    }
  }
}

TEST(Parsers, CombinedLog) {
  json::Value r = parseCombinedLine(
      R"(127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /apache_pb.gif HTTP/1.0" 200 2326 "http://ref/" "Mozilla/4.08")");
  EXPECT_EQ(r["ip"], "127.0.0.1");
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], "/apache_pb.gif");
  EXPECT_EQ(r["status"].get<double>(), 200);
  EXPECT_EQ(r["bytes"].get<double>(), 2326);
  EXPECT_EQ(r["ts"].get<double>(), 971211336000.0);  // 2000-10-10T20:55:36Z

  // The referrer, the agent and the protocol may be missing, the month is matched without regard
  // to case, and "-" as the size counts as 0 bytes.
  json::Value bare = parseCombinedLine(R"(::1 - - [01/feb/2024:00:00:00 +0000] "POST /x" 404 -)");
  EXPECT_EQ(bare["bytes"].get<double>(), 0);
  EXPECT_EQ(bare["ts"].get<double>(), 1706745600000.0);

  // The first line has a request without a path and the last a status of two digits; neither fits
  // the line format.
  for (std::string bad : {R"(1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] "-" 400 0)", "garbage",
                          R"(1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] "GET /" 20 0)"}) {
    EXPECT_EQ(std::string(ErrorText(std::make_exception_ptr(Error("")))), "");
    try {
      parseCombinedLine(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "not a combined-format access log line") << bad;
    }
  }
  // These lines have the right overall shape, so the failure comes from the time alone: a day that
  // does not exist, an unknown month, hour 25 and a missing colon. The message quotes the
  // bracketed text.
  for (std::string badTime : {"31/Feb/2024:00:00:00 +0000", "10/Foo/2000:13:55:36 -0700", "10/Oct/2000:25:00:00 -0700",
                              "10/Oct/2000 13:55:36"}) {
    try {
      parseCombinedLine("1.2.3.4 - - [" + badTime + "] \"GET / HTTP/1.1\" 200 1");
      ADD_FAILURE() << badTime;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("bad timestamp \"" + badTime + "\": ", 0), 0u) << e.what();
    }
  }
}

// Column names are quoted because a field may be called like an SQL keyword, as "order" is here.
// The table name is the dataset name with ds_ in front.
TEST(Insert, Statement) {
  EXPECT_EQ(buildInsertSQL("requests", {"ip", "order"}), R"(INSERT INTO "ds_requests" ("ip", "order") VALUES (?, ?))");
}

// Feeds the reader in small pieces, so lines cross read boundaries.
TEST(LineReaderTest, LimitAcrossReads) {
  const int64_t limit = 10;
  std::string input = std::string(9, 'a') + "\n" + std::string(10, 'b') + "\n" + std::string(25, 'c') + "\nok\ntail";
  size_t at = 0;
  LineReader lr(
      [&](char* p, size_t n) {
        // Hands out at most 3 bytes per call, so even the shortest full line here may be split,
        // and returns 0 once the input is used up.
        size_t k = std::min<size_t>({n, 3, input.size() - at});
        memcpy(p, input.data() + at, k);
        at += k;
        return k;
      },
      limit, 4);
  LineReader::Line l;
  ASSERT_TRUE(lr.next(l));
  // Nine letters and the line feed make exactly 10 bytes: the limit counts the line feed and is
  // inclusive.
  EXPECT_EQ(l.text, std::string(9, 'a') + "\n");
  EXPECT_FALSE(l.oversized);
  ASSERT_TRUE(lr.next(l));
  EXPECT_TRUE(l.oversized);
  // An oversized line still reports its full length, 10 letters plus the line feed, and the reader
  // picks up cleanly at the line after it.
  EXPECT_EQ(l.bytes, 11);
  ASSERT_TRUE(lr.next(l));
  EXPECT_TRUE(l.oversized);
  EXPECT_EQ(l.bytes, 26);
  ASSERT_TRUE(lr.next(l));
  EXPECT_EQ(l.text, "ok\n");
  // Text without a line feed is not returned as a line. It stays available through held(), so the
  // caller decides whether to use it or wait for the rest.
  EXPECT_FALSE(lr.next(l));
  EXPECT_EQ(lr.held(), "tail");
  EXPECT_EQ(lr.pendingBytes(), 4);
}

TEST_F(StoreTest, StreamIngestCountsRefusalsAndLastLine) {
  std::string data =
      "{\"ip\":\"a\",\"status\":\" 12.5 \",\"ts\":1714564800,\"extra\":[1]}\n"
      "\n"
      "   \r\n"
      "{\"status\":\"abc\"}\n"
      "null\n"
      "[1,2]\n"
      "42\n"
      "\"s\"\n"
      "{\"ts\":true}\n"
      "{\"ip\":42}";  // no final line feed: still ingested
  IngestStats st = ingest("requests", reqSchema(), data);
  EXPECT_EQ(st.RowsOK, 3);
  EXPECT_EQ(st.RowsRejected, 5);
  ASSERT_EQ(st.FirstErrors.size(), 5u);  // the fifth is kept, and nothing after it
  EXPECT_EQ(st.FirstErrors[0], "line 4: field \"status\": \"abc\" is not a number");
  EXPECT_EQ(st.FirstErrors[1].rfind("line 6: not a JSON object", 0), 0u);
  EXPECT_EQ(st.FirstErrors[4], "line 9: field \"ts\": expected a timestamp, got bool");
  EXPECT_EQ(sql("SELECT quote(ip), quote(status), quote(ts) FROM ds_requests ORDER BY rowid"),
            "'a'|12.5|1714564800000\nNULL|NULL|NULL\n'42'|NULL|NULL\n");

  // The sixth refusal is counted but its message is dropped, so bad input cannot grow the list
  // past five.
  IngestStats six = ingest("requests", reqSchema(), "x\nx\nx\nx\nx\nx\n");
  EXPECT_EQ(six.RowsRejected, 6);
  EXPECT_EQ(six.FirstErrors.size(), 5u);
  // An empty error list is left out of the JSON altogether.
  EXPECT_EQ(json::Marshal(IngestStats{"d", 1, 0, {}}), R"({"dataset":"d","rows_ok":1,"rows_rejected":0})");
}

TEST_F(StoreTest, StreamIngestLineLimit) {
  Schema s;
  s.Fields = {{"msg", "string"}};
  auto lineOf = [](int64_t total) {  // a JSON line of total bytes, line feed included
    std::string prefix = "{\"msg\":\"", suffix = "\"}\n";
    return prefix + std::string(total - prefix.size() - suffix.size(), 'x') + suffix;
  };
  // The first line is exactly at the limit and passes; one byte more is refused. The last has no
  // line feed and is still held to the limit.
  IngestStats st = ingest("big", s, lineOf(kMaxLineBytes) + lineOf(kMaxLineBytes + 1) + "{\"msg\":\"after\"}\n" +
                                        std::string(kMaxLineBytes + 5, 'y'));
  EXPECT_EQ(st.RowsOK, 2);
  EXPECT_EQ(st.RowsRejected, 2);
  EXPECT_EQ(st.FirstErrors.at(0), "line 2: line exceeds the 1048576-byte limit (1048577 bytes)");
  EXPECT_EQ(st.FirstErrors.at(1), "line 4: line exceeds the 1048576-byte limit (1048581 bytes)");
  // The JSON around the text takes 11 bytes, 8 before it and 3 after, hence the subtraction.
  EXPECT_EQ(sql("SELECT length(msg) FROM ds_big ORDER BY rowid"), std::to_string(kMaxLineBytes - 11) + "\n5\n");
}

TEST_F(StoreTest, StreamIngestStrictAndBatches) {
  std::string data;
  for (int i = 0; i < 1234; i++) data += "{\"ip\":\"r" + std::to_string(i) + "\"}\n";
  data += "{\"status\":\"bad\"}\n{\"ip\":\"after\"}\n";
  IngestOptions strict;
  strict.Strict = true;
  // Strict mode stops at the first refusal with an exception that carries the counts so far. The
  // good row after the bad line is never reached.
  try {
    ingest("requests", reqSchema(), data, strict);
    ADD_FAILURE();
  } catch (const IngestError& e) {
    EXPECT_STREQ(e.what(), "line 1235: field \"status\": \"bad\" is not a number");
    EXPECT_EQ(e.stats().RowsOK, 1234);
  }
  EXPECT_EQ(count("requests"), 1234);  // the rows before the refusal are committed

  IngestOptions bad;
  bad.Format = "xml";
  EXPECT_EQ(errorOf([&] { ingest("requests", reqSchema(), data, bad); }), "unknown format \"xml\" (want jsonl or combined)");
}

TEST_F(StoreTest, CombinedFormatIngest) {
  Schema s;
  s.Fields = {{"ip", "string"}, {"method", "string"}, {"path", "string"},
              {"status", "number"}, {"bytes", "number"}, {"ts", "timestamp"}};
  s.TimeField = "ts";
  IngestOptions o;
  o.Format = "combined";
  IngestStats st = ingest("web", s,
                          "10.0.0.1 - - [01/May/2024:12:00:00 +0000] \"GET /a HTTP/1.1\" 200 512 \"-\" \"curl\"\n"
                          "10.0.0.2 - - [01/May/2024:12:00:01 +0000] \"GET /b HTTP/1.1\" 500 -\n"
                          "not a log line\n",
                          o);
  EXPECT_EQ(st.RowsOK, 2);
  EXPECT_EQ(st.RowsRejected, 1);
  EXPECT_EQ(sql("SELECT ip, method, path, status, bytes, ts FROM ds_web ORDER BY rowid"),
            "10.0.0.1|GET|/a|200.0|512.0|1714564800000\n10.0.0.2|GET|/b|500.0|0.0|1714564801000\n");
}

// Adds a log file that tests can grow, and runs that ingest it into the dataset "logs". The file,
// the dataset and the stored offset live as long as one test.
class FileTest : public StoreTest {
 protected:
  std::string path() { return dir.Join("app.log"); }
  // The stream closes on return, so the bytes are in the file before the next step. Binary mode
  // keeps byte offsets exact.
  void append(const std::string& s) {
    std::ofstream f(path(), std::ios::app | std::ios::binary);
    f << s;
  }
  TailOptions tail(bool follow = false) {
    TailOptions t;
    t.Path = path();
    t.Follow = follow;
    t.PollInterval = std::chrono::milliseconds(10);
    return t;
  }
  IngestStats once() { return store->IngestFile(Context::Background(), "logs", schema, tail()); }
  // Expects a single source in the table; a second one would add a line to the output. The column
  // name is quoted because offset is an SQL keyword.
  std::string checkpoint() { return sql("SELECT \"offset\" FROM _ingest_sources"); }
  Schema schema = [] {
    Schema s;
    s.Fields = {{"n", "number"}};
    return s;
  }();
};

TEST_F(FileTest, CheckpointMovesWithCommittedRows) {
  append("{\"n\":1}\n\n{\"n\":2}\n{\"n\":3");  // partial last line
  IngestStats st = once();
  EXPECT_EQ(st.RowsOK, 2);
  EXPECT_EQ(count("logs"), 2);
  // 8 bytes for the first line, 1 for the blank one and 8 for the second make 17. Unlike a stream
  // ingest, a file run leaves an unfinished last line for later.
  EXPECT_EQ(checkpoint(), "17\n");  // before the partial line

  // Unchanged file: nothing read, no checkpoint written.
  sql("UPDATE _ingest_sources SET updated_at = 7");
  EXPECT_EQ(once().RowsOK, 0);
  // A checkpoint write would have replaced the 7 planted above.
  EXPECT_EQ(sql("SELECT updated_at FROM _ingest_sources"), "7\n");

  append("}\n{\"n\":4}\n");
  EXPECT_EQ(once().RowsOK, 2);
  EXPECT_EQ(sql("SELECT group_concat(n) FROM ds_logs"), "1.0,2.0,3.0,4.0\n");
  EXPECT_EQ(checkpoint(), std::to_string(base::Stat(path()).size) + "\n");

  // Strict: the refused line is not consumed; the next run meets it again.
  append("{\"n\":5}\n{\"n\":\"x\"}\n");
  TailOptions t = tail();
  t.Options.Strict = true;
  EXPECT_THROW(store->IngestFile(Context::Background(), "logs", schema, t), IngestError);
  EXPECT_EQ(count("logs"), 5);
  // The lenient run starts at the line the strict run refused, counts it as rejected and moves
  // past it.
  EXPECT_EQ(once().RowsRejected, 1);

  // Truncated below the checkpoint, or replaced by another file: from 0.
  base::WriteFile(path(), "{\"n\":6}\n", 0644);
  EXPECT_EQ(once().RowsOK, 1);
  base::WriteFile(dir.Join("new.log"), "{\"n\":7}\n{\"n\":8}\n{\"n\":9}\n{\"n\":10}\n", 0644);
  base::Rename(dir.Join("new.log"), path());
  // The new file is 33 bytes, longer than the stored offset of 8, so size alone would not reveal
  // the swap. Resuming at 8 would yield 3 rows instead of 4.
  EXPECT_EQ(once().RowsOK, 4);
  EXPECT_EQ(count("logs"), 10);

  EXPECT_EQ(errorOf([&] {
              TailOptions t2 = tail();
              t2.Path = dir.Join("none.log");
              once();
              store->IngestFile(Context::Background(), "logs", schema, t2);
            }).rfind("open ", 0),
            0u);
  TailOptions noPath;
  EXPECT_EQ(errorOf([&] { store->IngestFile(Context::Background(), "logs", schema, noPath); }),
            "source path is required");
}

// A follower runs in its own thread while this one changes the file. Each step waits for its rows
// before the next change, so no line is lost to a rename or truncation that comes too early.
TEST_F(FileTest, FollowAcrossRotationAndTruncation) {
  Context ctx = Context::Background().WithCancel();
  IngestStats result;
  std::exception_ptr err;
  std::thread runner([&] {
    try {
      // The follower opens its own Store on the same directory; the fixture's store is used only
      // by the polling thread.
      auto s2 = Store::Open(dir.Join("agent"));
      result = s2->IngestFile(ctx, "logs", schema, tail(true));
    } catch (...) {
      err = std::current_exception();
    }
  });
  // Polls for about five seconds at least before giving up. The schema is checked first because
  // the dataset does not exist until the follower has created it.
  auto waitRows = [&](int64_t n) {
    for (int i = 0; i < 500; i++) {
      if (store->GetSchema("logs") && count("logs") >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The file does not exist yet: the run waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  append("{\"n\":1}\n{\"n\":2");
  // Only the first line is complete, so one row is all that can appear yet.
  ASSERT_TRUE(waitRows(1));
  append("}\n");  // completes the held line
  ASSERT_TRUE(waitRows(2));

  // Rename and recreate: the new file is read from its start.
  base::Rename(path(), dir.Join("app.log.1"));
  append("{\"n\":3}\n");
  ASSERT_TRUE(waitRows(3));

  // Truncation in place: read again from offset 0.
  append("{\"n\":4}\n{\"n\":5}\n");
  ASSERT_TRUE(waitRows(5));
  ::truncate(path().c_str(), 0);
  // Leaves time for several 10 ms polls, so the follower can notice the empty file before it grows
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  append("{\"n\":6}\n");
  ASSERT_TRUE(waitRows(6));

  ctx.Cancel();
  // Cancelling ends the follow run normally, not with an error. result and err are written by the
  // other thread and may be read only after the join.
  runner.join();
  ASSERT_FALSE(err) << ErrorText(err);
  EXPECT_EQ(result.RowsOK, 6);
  EXPECT_EQ(sql("SELECT group_concat(n) FROM ds_logs"), "1.0,2.0,3.0,4.0,5.0,6.0\n");
  // The offset refers to the file as it is now: one 8-byte line since the truncation, although six
  // rows were read in total.
  EXPECT_EQ(checkpoint(), "8\n");
}

}  // namespace
}  // namespace vux::dataset::testing
