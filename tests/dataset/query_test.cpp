/*
 * Runs queries and pruning against six fixed rows, under a clock pinned to noon UTC on 2024-05-01,
 * and compares counts, JSON text and error wording. The fixture ingests the rows before a test
 * body starts; run() hands back the store's result and err() the text of its refusal, and both
 * fill in the "requests" dataset when a query names none. The expected numbers are worked out from
 * those rows, so changing a row or the pinned time means recounting in many tests. Tests that need
 * another shape of data ingest extra datasets beside "requests".
 */
#include "helpers.h"

namespace vux::dataset::testing {
namespace {

using namespace std::chrono;

const system_clock::time_point kNow = system_clock::time_point(milliseconds(1714564800000));  // 2024-05-01T12:00:00Z

class QueryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Relative bounds such as "-24h" and the prune cutoff are reckoned from this clock, so it has
    // to be pinned for the counts to hold on whatever day the tests run.
    store->now = [] { return kNow; };
    // The rows sit on the edges the tests probe: one lies exactly 24 hours before kNow, one lies
    // after it, and there is one row each with no status, no ts and no ip.
    ingest("requests", reqSchema(),
           "{\"ip\":\"a\",\"status\":200,\"ts\":\"2024-05-01T11:00:00Z\"}\n"
           "{\"ip\":\"a\",\"status\":500,\"ts\":\"2024-04-30T12:00:00Z\"}\n"
           "{\"ip\":\"b\",\"status\":404,\"ts\":\"2024-04-20T00:00:00Z\"}\n"
           "{\"ip\":\"50%\",\"status\":null,\"ts\":\"2024-05-01T00:00:00Z\"}\n"
           "{\"ip\":\"500\",\"status\":201}\n"
           "{\"status\":202,\"ts\":\"2024-05-01T23:59:59Z\"}\n");
  }
  // Takes the query by value so the default name can be filled in without changing the caller's
  // copy. list_datasets is left alone because it needs no dataset.
  Result run(Query q) {
    if (q.Dataset.empty() && q.Op != "list_datasets") q.Dataset = "requests";
    return store->Run(q);
  }
  // Fills in the same default as run(), so the refusal of an empty dataset name cannot be seen
  // through this helper; RefusalsInOrder calls the store directly for that.
  std::string err(Query q) {
    if (q.Dataset.empty() && q.Op != "list_datasets") q.Dataset = "requests";
    return errorOf([&] { store->Run(q); });
  }
};

TEST_F(QueryTest, Counts) {
  Result r = run({.Op = "count"});
  EXPECT_EQ(r.Value, 6);
  EXPECT_EQ(run({.Op = "count_distinct", .Field = "ip"}).Value, 4);  // NULL is not a value
  // A count of zero is an answer, so it must appear in the JSON and not be dropped as an empty
  // member.
  store->EnsureDataset("empty", reqSchema(), false);
  std::string js = json::Marshal(run({.Dataset = "empty", .Op = "count"}));
  EXPECT_NE(js.find("\"value\":0"), std::string::npos) << js;
}

TEST_F(QueryTest, FilterOperators) {
  struct Case {
    Filter f;
    int64_t want;
  };
  // The statuses are 200, 500, 404, NULL, 201 and 202. So gte 404 finds 404 and 500, lt 202 finds
  // 200 and 201, and the padded " 404 " shows that blanks around a number do not matter.
  const Case cases[] = {
      {{"status", "eq", "200"}, 1},
      {{"status", "ne", "200"}, 4},  // the NULL status is left out, as eq does
      {{"status", "gt", "404"}, 1},
      {{"status", "gte", " 404 "}, 2},
      {{"status", "lt", "202"}, 2},
      {{"status", "lte", "202"}, 3},
      {{"ip", "contains", "50%"}, 1},  // not every text beginning with 50
      {{"ip", "contains", "A"}, 2},    // ASCII case folds in LIKE
      {{"ip", "contains", "_"}, 0},
      {{"ip", "eq", "50%"}, 1},
      {{"ts", "gte", "2024-05-01T00:00:00Z"}, 3},
      {{"ts", "gte", "1714521600"}, 3},  // the same instant in seconds
      {{"ts", "eq", "1714521600000"}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count("requests", {c.f}), c.want) << c.f.Field << " " << c.f.Op << " " << c.f.Value;
  }
  // Filters are joined with AND: two rows have ip "a", but just one of them has a status of 500 or
  // more.
  EXPECT_EQ(count("requests", {{"ip", "eq", "a"}, {"status", "gte", "500"}}), 1);
}

TEST_F(QueryTest, TimeRange) {
  // The window has no upper end, so the 23:59:59 row counts although it is later than the clock.
  // The row without a ts is left out.
  EXPECT_EQ(count("requests", {}, "-24h"), 4);  // the row exactly 24 hours back is in
  EXPECT_EQ(count("requests", {}, "-7d"), count("requests", {}, "-168h"));
  // Seven days back is 2024-04-24T12:00:00Z, which shuts out the row of 2024-04-20.
  EXPECT_EQ(count("requests", {}, "-7d"), 4);
  // Both ends are relative to the clock: 10:30 to 11:30, which holds the 11:00 row alone.
  EXPECT_EQ(count("requests", {}, "-1h30m", "-30m"), 1);
  // Both end points are included.
  EXPECT_EQ(count("requests", {}, "2024-05-01T00:00:00Z", "2024-05-01T23:59:59Z"), 3);
  EXPECT_EQ(count("requests", {}, " 2024-04-30T12:00:00.000Z ", "2024-04-30T12:00:00Z"), 1);

  // A day counts as 86400000 ms, and 1.5h as 5400000 ms. A fraction is accepted with h but refused
  // with d, and d cannot be joined to another unit, as the refused texts below show.
  EXPECT_EQ(parseTimeBound("-2d", kNow), 1714564800000 - 2 * 86400000);
  EXPECT_EQ(parseTimeBound("-1.5h", kNow), 1714564800000 - 5400000);
  struct Bad {
    std::string text, err;
  };
  // The leading minus decides the wording: text without it is reported as no known time form, text
  // with it as a malformed relative time.
  const Bad bad[] = {
      {"24h", "\"24h\" is not RFC3339 or a relative time like \"-24h\""},
      {"yesterday", "\"yesterday\" is not RFC3339 or a relative time like \"-24h\""},
      {"-7d12h", "\"-7d12h\" is not a valid relative time (try \"-24h\" or \"-7d\")"},
      {"-1.5d", "\"-1.5d\" is not a valid relative time (try \"-24h\" or \"-7d\")"},
      {"-d", "\"-d\" is not a valid relative time (try \"-24h\" or \"-7d\")"},
      {"-", "\"-\" is not a valid relative time (try \"-24h\" or \"-7d\")"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(err({.Op = "count", .Since = b.text}), "since: " + b.err);
    EXPECT_EQ(err({.Op = "count", .Until = b.text}), "until: " + b.err);
  }
  // Relative times belong to since/until only.
  EXPECT_EQ(err({.Op = "count", .Filters = {{"ts", "gte", "-24h"}}}).rfind("filter value for \"ts\": ", 0), 0u);
}

TEST_F(QueryTest, GroupBy) {
  Result r = run({.Op = "group_by", .Field = "ip"});
  ASSERT_EQ(r.Rows.size(), 5u);
  EXPECT_EQ(r.Rows[0].Key, "a");
  EXPECT_EQ(r.Rows[0].Count, 2);
  bool nullBucket = false;
  // Four groups tie at a count of 1 and their order is not fixed here, so the NULL group is
  // searched for instead of being read at an index.
  for (const GroupRow& g : r.Rows) nullBucket |= g.Key.is_null() && g.Count == 1;
  EXPECT_TRUE(nullBucket);
  EXPECT_NE(json::Marshal(r).find("{\"key\":null,\"count\":1}"), std::string::npos);

  // Grouping by a timestamp gives the key in milliseconds, not as formatted text the way latest
  // does.
  Result ts = run({.Op = "group_by", .Field = "ts", .Filters = {{"ip", "eq", "b"}}});
  EXPECT_EQ(json::Marshal(ts.Rows), R"([{"key":1713571200000,"count":1}])");

  Schema s;
  s.Fields = {{"k", "number"}};
  std::string many;
  for (int i = 0; i < 150; i++) many += "{\"k\":" + std::to_string(i) + "}\n";
  ingest("many", s, many);
  // With 150 distinct keys the limit is what shows: none or a negative one gives 20, 500 is cut to
  // 100, and 7 is taken as it is.
  EXPECT_EQ(run({.Dataset = "many", .Op = "group_by", .Field = "k"}).Rows.size(), 20u);
  EXPECT_EQ(run({.Dataset = "many", .Op = "group_by", .Field = "k", .Limit = -3}).Rows.size(), 20u);
  EXPECT_EQ(run({.Dataset = "many", .Op = "group_by", .Field = "k", .Limit = 500}).Rows.size(), 100u);
  EXPECT_EQ(run({.Dataset = "many", .Op = "group_by", .Field = "k", .Limit = 7}).Rows.size(), 7u);
}

TEST_F(QueryTest, StatsAndLatest) {
  Result st = run({.Op = "stats", .Field = "status"});
  // The NULL status is not counted: (200 + 500 + 404 + 201 + 202) / 5 = 301.4.
  EXPECT_EQ(json::Marshal(*st.Stats), R"({"count":5,"min":200,"max":500,"avg":301.4})");
  // With nothing matched, min, max and avg are left out, so a reader cannot mistake them for
  // zeros.
  Result none = run({.Op = "stats", .Field = "status", .Filters = {{"ip", "eq", "nobody"}}});
  EXPECT_EQ(json::Marshal(*none.Stats), R"({"count":0})");

  Result latest = run({.Op = "latest"});
  EXPECT_EQ(json::Marshal(latest.Latest), R"({"ip":null,"status":202,"ts":"2024-05-01T23:59:59Z"})");
  // The upper bound hides the newer "a" row of 11:00, so the one from the day before is returned.
  Result before = run({.Op = "latest", .Filters = {{"ip", "eq", "a"}}, .Until = "2024-05-01T00:00:00Z"});
  EXPECT_EQ(json::Marshal(before.Latest), R"({"ip":"a","status":500,"ts":"2024-04-30T12:00:00Z"})");

  // Every timestamp field is formatted, and a NULL one stays null.
  Schema two;
  two.Fields = {{"at", "timestamp"}, {"seen", "timestamp"}};
  two.TimeField = "at";
  // The small value 1 is read as seconds, while 1714564800999 is read as milliseconds and loses
  // its fraction when formatted.
  ingest("two", two, "{\"at\":1714564800999,\"seen\":1}\n{\"at\":1714564700000}\n");
  EXPECT_EQ(json::Marshal(run({.Dataset = "two", .Op = "latest"}).Latest),
            R"({"at":"2024-05-01T12:00:00Z","seen":"1970-01-01T00:00:01Z"})");
  ingest("two", two, "{\"at\":1714564900000}\n");
  EXPECT_EQ(json::Marshal(run({.Dataset = "two", .Op = "latest"}).Latest), R"({"at":"2024-05-01T12:01:40Z","seen":null})");
  EXPECT_EQ(err({.Op = "latest", .Filters = {{"ip", "eq", "zzz"}}}),
            "no matching rows (dataset empty, or the filters/time range matched nothing)");
}

TEST_F(QueryTest, RefusalsInOrder) {
  Schema plain;
  plain.Fields = {{"msg", "string"}, {"n", "number"}};
  ingest("plain", plain, "{\"msg\":\"x\"}\n");
  struct Case {
    Query q;
    std::string err;
  };
  // Several cases break two rules at once to fix which is reported first: a missing dataset and an
  // unknown filter field both win over the unknown op.
  const Case cases[] = {
      {{.Dataset = "", .Op = "count"}, "dataset is required (use op=list_datasets to see what exists)"},
      {{.Dataset = "nope", .Op = "bogus"}, "dataset \"nope\" does not exist (use op=list_datasets to see what exists)"},
      {{.Dataset = "Bad-Name", .Op = "count"}, "invalid dataset name \"Bad-Name\": must match ^[a-z][a-z0-9_]{0,63}$"},
      {{.Dataset = "requests", .Op = "bogus", .Filters = {{"zz", "eq", "1"}}},
       "filter on unknown field \"zz\" (fields: ip, status, ts)"},
      {{.Dataset = "requests", .Op = "bogus"},
       "unknown op \"bogus\" (want list_datasets, count, count_distinct, group_by, stats, or latest)"},
      {{.Dataset = "requests", .Op = "count", .Filters = {{"status", "contains", "5"}}},
       "contains only works on string fields; \"status\" is number"},
      {{.Dataset = "requests", .Op = "count", .Filters = {{"status", "EQ", "5"}}},
       "unknown filter op \"EQ\" (want eq, ne, gt, gte, lt, lte, or contains)"},
      {{.Dataset = "requests", .Op = "count", .Filters = {{"status", "eq", "five"}}},
       "filter value for \"status\": \"five\" is not a number"},
      {{.Dataset = "plain", .Op = "count", .Since = "-1h"},
       "this dataset has no time_field, so since/until cannot be used"},
      {{.Dataset = "requests", .Op = "group_by"}, "group_by requires a field (one of: ip, status, ts)"},
      {{.Dataset = "requests", .Op = "count_distinct", .Field = "nope"}, "unknown field \"nope\" (fields: ip, status, ts)"},
      {{.Dataset = "requests", .Op = "stats", .Field = "ts"},
       "stats needs a number field; \"ts\" is timestamp (for timestamps use latest or a time range)"},
      {{.Dataset = "plain", .Op = "latest"}, "latest needs a dataset with a time_field"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { store->Run(c.q); }), c.err) << c.q.Op;
}

TEST_F(QueryTest, ListDatasetsOpAndResultShape) {
  // The other members of the query are ignored, even an invalid filter and an unreadable until;
  // since and until are merely echoed in the result.
  Result r = run({.Dataset = "ignored", .Op = "list_datasets", .Field = "x", .Filters = {{"bad", "bad", ""}},
                  .Since = "-1h", .Until = "junk", .Limit = 3});
  ASSERT_EQ(r.Datasets.size(), 1u);
  // The elapsed time differs from run to run, so it is zeroed before the text is compared.
  r.ElapsedMs = 0;
  std::string js = json::Marshal(r);
  EXPECT_EQ(js.rfind("{\"op\":\"list_datasets\",\"datasets\":[{\"name\":\"requests\"", 0), 0u) << js;
  EXPECT_NE(js.find("\"since\":\"-1h\",\"until\":\"junk\",\"elapsed_ms\":0}"), std::string::npos) << js;

  Result c = run({.Op = "count", .Since = "-24h"});
  c.ElapsedMs = 0;
  EXPECT_EQ(json::Marshal(c), R"({"op":"count","dataset":"requests","value":4,"since":"-24h","elapsed_ms":0})");
  Query decoded = json::Unmarshal<Query>(R"({"dataset":"requests","op":"count","filters":[{"field":"ip","op":"eq","value":"a"}]})");
  EXPECT_EQ(store->Run(decoded).Value, 2);
}

TEST_F(QueryTest, Prune) {
  EXPECT_EQ(errorOf([&] { store->Prune("requests", 0); }), "keep-days must be positive");
  EXPECT_EQ(errorOf([&] { store->Prune("nope", 1); }), "dataset \"nope\" does not exist");
  Schema plain;
  plain.Fields = {{"msg", "string"}};
  store->EnsureDataset("plain", plain, false);
  EXPECT_EQ(errorOf([&] { store->Prune("plain", 1); }),
            "dataset \"plain\" has no time_field — age-based pruning needs one");
  // now = 2024-05-01T12:00:00Z; keep 1 day: the cutoff is 2024-04-30 at the
  // same local clock time. The row exactly at it and the NULL-time row stay.
  ::setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(store->Prune("requests", 1), 1);
  EXPECT_EQ(count("requests"), 5);
  // The oldest remaining row is from 2024-04-30, well inside thirty days.
  EXPECT_EQ(store->Prune("requests", 30), 0);
  // Two billion days reach back more than five million years. A cutoff that overflowed and wrapped
  // into the future would delete rows here.
  EXPECT_EQ(store->Prune("requests", 2000000000), 0);
}

}  // namespace
}  // namespace vux::dataset::testing
