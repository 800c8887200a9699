/*
 * Checks the store below the query level: naming and schema rules, the agent directory, the tables
 * and registry behind a dataset, and how listings and damaged registry entries behave. The plain
 * tests call free functions, while the StoreTest ones work on an opened store and often look at
 * the database directly through sql(), which gives columns joined by "|" and a newline after each
 * row. That second view matters because it shows what was really written, and it also lets a test
 * plant timestamps or broken rows that the store's own calls would not produce.
 */
#include <sys/stat.h>

#include "base/osenv.h"
#include "helpers.h"

namespace vux::dataset::testing {
namespace {

TEST(Names, Rule) {
  // The limit is one letter plus up to 63 more characters, so a name of 64 passes and one of 65 in
  // the next list does not.
  for (std::string ok : std::vector<std::string>{"a", "requests", "a_1", std::string(64, 'x')}) {
    EXPECT_NO_THROW(ValidateDatasetName(ok)) << ok;
  }
  for (std::string bad : std::vector<std::string>{"", std::string(65, 'x'), "Requests", "my-data", "1abc", "_a", "a b", "a\"b", "é"}) {
    try {
      ValidateDatasetName(bad);
      // Reached when the call returns normally. It records a failure and lets the loop go on to
      // the remaining names.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("must match ^[a-z][a-z0-9_]{0,63}$"), std::string::npos) << e.what();
    }
  }
  // The loop above already requires that this name is refused; here the whole message is compared,
  // with the name quoted in it.
  try {
    ValidateDatasetName("my-data");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid dataset name \"my-data\": must match ^[a-z][a-z0-9_]{0,63}$");
  }
}

TEST(SchemaRules, ValidateAndCanonical) {
  struct Case {
    std::string json;
    std::string err;  // "" = valid
  };
  const Case cases[] = {
      {R"({"fields":{"ip":"string","ts":"timestamp"},"time_field":"ts"})", ""},
      {R"({"fields":{}})", "schema needs at least one field"},
      {R"({"fields":{"Bad":"string"}})", "invalid field name \"Bad\": must match ^[a-z][a-z0-9_]{0,63}$"},
      {R"({"fields":{"x":"int"}})", "field \"x\" has unknown type \"int\" (want string, number, or timestamp)"},
      {R"({"fields":{"x":"string"},"time_field":"ts"})", "time_field \"ts\" is not one of the fields"},
      {R"({"fields":{"x":"string"},"time_field":"x"})", "time_field \"x\" must have type timestamp, got \"string\""},
  };
  for (const Case& c : cases) {
    // Decoding stays outside the try block: a schema that breaks the rules must still decode, and
    // it is Validate that refuses it.
    Schema s = json::Unmarshal<Schema>(c.json);
    try {
      s.Validate();
      // Getting here means the schema was accepted, which is right just for the case with an empty
      // err.
      EXPECT_EQ(c.err, "") << c.json;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.err) << c.json;
    }
  }
  Schema s = json::Unmarshal<Schema>(R"({"time_field": "ts", "fields": {"ts": "timestamp", "ip": "string", "status": "number"}})");
  // Field order and spacing of the input disappear, so two spellings of one schema give the same
  // text. The registry row holds this form.
  EXPECT_EQ(s.Canonical(), R"({"fields":{"ip":"string","status":"number","ts":"timestamp"},"time_field":"ts"})");
  s.TimeField.clear();
  // An empty time field is left out of the text, not written as "".
  EXPECT_EQ(s.Canonical(), R"({"fields":{"ip":"string","status":"number","ts":"timestamp"}})");
  EXPECT_EQ(s.SortedFields(), (std::vector<std::string>{"ip", "status", "ts"}));
}

TEST(SchemaFile, Errors) {
  base::TempDir d("vux-dstest-*");
  EXPECT_NE(std::string(ErrorText(std::make_exception_ptr(Error("x")))), "");
  try {
    LoadSchemaFile(d.Join("missing.json"));
    ADD_FAILURE();
  } catch (const Error& e) {
    // Just the prefix is compared, because the rest of the message depends on the cause
    // underneath.
    EXPECT_EQ(std::string(e.what()).rfind("read schema file: ", 0), 0u) << e.what();
  }
  base::WriteFile(d.Join("bad.json"), "{\"fields\": ", 0644);
  try {
    LoadSchemaFile(d.Join("bad.json"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("parse schema file: ", 0), 0u) << e.what();
  }
  // This file is readable JSON that breaks a schema rule, so the rule's own message arrives
  // without the "parse schema file" prefix.
  base::WriteFile(d.Join("empty.json"), "{\"fields\": {}}", 0644);
  try {
    LoadSchemaFile(d.Join("empty.json"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "schema needs at least one field");
  }
}

TEST(DefaultDirTest, EnvironmentAndHome) {
  // The environment belongs to the whole process, so the old values are kept to be put back for
  // later tests.
  std::optional<std::string> oldAgent = base::LookupEnv("VUX_AGENT_DIR");
  std::optional<std::string> oldHome = base::LookupEnv("HOME");
  base::Setenv("HOME", "/tmp/somehome");
  // Set but empty counts as not set, so the directory is derived from HOME.
  base::Setenv("VUX_AGENT_DIR", "");
  EXPECT_EQ(DefaultDir(), "/tmp/somehome/.vux/agent");
  base::Setenv("VUX_AGENT_DIR", "/srv/agent");
  // A given directory is used as it stands, with nothing appended.
  EXPECT_EQ(DefaultDir(), "/srv/agent");
  // A variable that was absent is removed again, since absent and empty are different states.
  if (oldAgent) base::Setenv("VUX_AGENT_DIR", *oldAgent); else base::Unsetenv("VUX_AGENT_DIR");
  if (oldHome) base::Setenv("HOME", *oldHome);
}

TEST_F(StoreTest, OpenMakesPrivateDirWalDatabaseAndBaseTables) {
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("agent").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner has full access and
  // nobody else any.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"), "_datasets\n_ingest_sources\n");
  // A path with characters that mean something in a URI still opens the
  // file named by it.
  std::string odd = dir.Join("a b?c#d%20");
  // Read as a URI, "?" would start a query, "#" a fragment, and "%20" would turn into a space.
  auto s2 = Store::Open(odd);
  EXPECT_TRUE(base::Exists(odd + "/data.db"));
}

TEST_F(StoreTest, EnsureCreatesTableIndexAndRegistry) {
  store->EnsureDataset("requests", reqSchema(), false);
  // The table name gets the prefix ds_, and the columns come in sorted order. string maps to TEXT,
  // number to REAL and timestamp to INTEGER.
  EXPECT_EQ(sql("SELECT sql FROM sqlite_master WHERE name='ds_requests'"),
            "CREATE TABLE \"ds_requests\" (\"ip\" TEXT, \"status\" REAL, \"ts\" INTEGER)\n");
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='ds_requests'"),
            "idx_ds_requests_time\n");
  EXPECT_EQ(sql("SELECT schema_json, time_field FROM _datasets"),
            "{\"fields\":{\"ip\":\"string\",\"status\":\"number\",\"ts\":\"timestamp\"},\"time_field\":\"ts\"}|ts\n");

  Schema plain;
  plain.Fields = {{"msg", "string"}};
  store->EnsureDataset("plain", plain, false);
  // The index serves the time field, so a dataset without one gets none.
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='ds_plain'"), "0\n");
  // quote() tells an empty string from NULL, which plain output would not.
  EXPECT_EQ(sql("SELECT quote(time_field) FROM _datasets WHERE name='plain'"), "''\n");
}

TEST_F(StoreTest, EnsureSameDifferentAndReplace) {
  store->EnsureDataset("requests", reqSchema(), false);
  // Stamps no real call would write make even an update with identical content visible.
  sql("UPDATE _datasets SET created_at = 1, updated_at = 2");
  store->EnsureDataset("requests", reqSchema(), false);
  EXPECT_EQ(sql("SELECT created_at, updated_at FROM _datasets"), "1|2\n");  // nothing changed

  Schema otherTime = reqSchema();
  otherTime.TimeField.clear();
  Schema otherType = reqSchema();
  otherType.Fields["status"] = "string";
  // One schema differs just in its time field, the other just in one column type; either
  // difference is enough for a refusal.
  for (const Schema& s : {otherTime, otherType}) {
    EXPECT_EQ(errorOf([&] { store->EnsureDataset("requests", s, false); }),
              "dataset \"requests\" already exists with a different schema — pass --replace to drop and recreate it");
  }

  ingest("requests", reqSchema(), "{\"ip\":\"a\",\"ts\":1}\n");
  // Two datasets share the path /x, so the check below can show that replacing one clears its own
  // ingest records and leaves the other's.
  sql("INSERT INTO _ingest_sources VALUES ('requests', '/x', 1, 10, 0), ('other', '/x', 1, 10, 0)");
  store->EnsureDataset("requests", reqSchema(), true);  // same schema: still emptied
  EXPECT_EQ(count("requests"), 0);
  EXPECT_EQ(sql("SELECT dataset FROM _ingest_sources"), "other\n");
  // Replacing keeps the creation stamp and renews the update stamp.
  EXPECT_EQ(sql("SELECT created_at FROM _datasets"), "1\n");
  EXPECT_NE(sql("SELECT updated_at FROM _datasets"), "2\n");
}

TEST_F(StoreTest, KeywordFieldNamesWorkEverywhere) {
  Schema s;
  // The names are SQL keywords, so a statement that forgets to quote a column fails to parse.
  // Grouping, filtering, time ranges, latest and pruning are tried in turn.
  s.Fields = {{"select", "string"}, {"order", "number"}, {"from", "timestamp"}};
  s.TimeField = "from";
  ingest("where", s, R"({"select":"a","order":1,"from":1714564800})" "\n" R"({"select":"b","order":3,"from":1714564801})" "\n");
  Query q;
  q.Dataset = "where";
  q.Op = "group_by";
  q.Field = "select";
  q.Filters = {{"order", "gte", "1"}};
  q.Since = "2024-05-01T00:00:00Z";
  EXPECT_EQ(store->Run(q).Rows.size(), 2u);
  // Field still holds "select" from the grouping and has no effect on latest, while the filter and
  // since go on applying.
  q.Op = "latest";
  EXPECT_EQ(store->Run(q).Latest["select"], "b");
  // Both rows go because the store's clock here is more than a day past them; with QueryTest's
  // pinned time they would stay.
  EXPECT_EQ(store->Prune("where", 1), 2);
  EXPECT_EQ(store->ListDatasets().at(0).Name, "where");
}

TEST_F(StoreTest, ListDatasets) {
  EXPECT_TRUE(store->ListDatasets().empty());

  Schema plain;
  plain.Fields = {{"msg", "string"}};
  ingest("plain", plain, "{\"msg\":\"x\"}\n");
  store->EnsureDataset("empty", reqSchema(), false);
  // 1714564800999 ms lists as the whole second below it; negative instants
  // round toward the past as well.
  ingest("requests", reqSchema(), "{\"ts\":1714564800999}\n{\"ts\":-1.5}\n{\"ip\":\"no time\"}\n");
  // A damaged registry row is skipped without hiding the others.
  sql("INSERT INTO _datasets VALUES ('broken', '{not json', '', 0, 0)");

  std::vector<DatasetInfo> list = store->ListDatasets();
  // The list is sorted by name, not by time of creation, and "broken" would have come first.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "empty");
  EXPECT_EQ(list[0].RowCount, 0);
  EXPECT_EQ(list[0].OldestTS, "");
  EXPECT_EQ(list[1].Name, "plain");
  EXPECT_EQ(list[1].RowCount, 1);
  EXPECT_EQ(json::Marshal(list[1]), R"({"name":"plain","fields":{"msg":"string"},"row_count":1})");
  // The row without a time is counted but plays no part in the oldest and newest stamps.
  EXPECT_EQ(list[2].RowCount, 3);
  EXPECT_EQ(list[2].OldestTS, "1969-12-31T23:59:58Z");
  EXPECT_EQ(list[2].NewestTS, "2024-05-01T12:00:00Z");

  // Listing passes over a damaged row, but asking for that dataset by name must report it.
  EXPECT_NE(errorOf([&] { store->GetSchema("broken"); }).find("stored schema for \"broken\" is corrupt: "),
            std::string::npos);
  // Now the text decodes but breaks a schema rule, which is reported as "invalid" and not
  // "corrupt".
  sql("UPDATE _datasets SET schema_json = '{\"fields\":{}}' WHERE name = 'broken'");
  EXPECT_EQ(errorOf([&] { store->GetSchema("broken"); }),
            "stored schema for \"broken\" is invalid: schema needs at least one field");
  // An unknown name is no error here; the result is just empty.
  EXPECT_FALSE(store->GetSchema("nothere").has_value());
}

// Names are checked before they reach SQL; values are bound and stored as
// they are.
TEST_F(StoreTest, HostileNamesAndValues) {
  // The double quote would end a quoted identifier, so such a name has to be refused before a
  // statement is built from it.
  std::string evilName = "x\"; DROP TABLE _datasets; --";
  EXPECT_NE(errorOf([&] { store->EnsureDataset(evilName, reqSchema(), false); }).find("invalid dataset name"),
            std::string::npos);
  Schema evilField;
  evilField.Fields = {{"a\" TEXT); DROP TABLE _datasets; --", "string"}};
  EXPECT_NE(errorOf([&] { store->EnsureDataset("ok", evilField, false); }).find("invalid field name"),
            std::string::npos);
  Query q;
  q.Dataset = evilName;
  q.Op = "count";
  EXPECT_NE(errorOf([&] { store->Run(q); }).find("invalid dataset name"), std::string::npos);
  EXPECT_NE(errorOf([&] { store->Prune(evilName, 1); }).find("invalid dataset name"), std::string::npos);

  std::string evilValue = "'); DELETE FROM ds_requests; --";
  // Marshal adds the JSON quoting, so the value reaches the store exactly as spelled above.
  ingest("requests", reqSchema(),
         "{\"ip\":" + json::Marshal(evilValue) + ",\"ts\":1}\n{\"ip\":\"1.2.3.4\",\"ts\":2}\n");
  EXPECT_EQ(count("requests"), 2);
  EXPECT_EQ(count("requests", {{"ip", "eq", evilValue}}), 1);
  // Taken as SQL this would match both rows; as a bound value it is a text that no row holds.
  EXPECT_EQ(count("requests", {{"ip", "eq", "' OR 1=1 --"}}), 0);
  EXPECT_EQ(count("requests", {{"ip", "contains", "'); DELETE"}}), 1);
  q.Dataset = "requests";
  q.Op = "group_by";
  // A query's field must be one of the schema's names, so this is refused by lookup.
  q.Field = "ip\" FROM _datasets --";
  EXPECT_NE(errorOf([&] { store->Run(q); }).find("unknown field"), std::string::npos);
  // One row proves two things: the registry table still exists, and the refused "ok" dataset left
  // no entry behind.
  EXPECT_EQ(sql("SELECT count(*) FROM _datasets"), "1\n");
}

}  // namespace
}  // namespace vux::dataset::testing
