// Shared fixture of the dataset suites: a store in a temporary directory and
// a few helpers to feed and inspect it.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "dataset/dataset.h"

namespace vux::dataset::testing {

inline Schema reqSchema() {
  Schema s;
  s.Fields = {{"ip", "string"}, {"status", "number"}, {"ts", "timestamp"}};
  s.TimeField = "ts";
  return s;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store = Store::Open(dir.Join("agent")); }

  IngestStats ingest(const std::string& name, const Schema& s, const std::string& data, IngestOptions o = {}) {
    std::istringstream in(data);
    return store->Ingest(name, s, in, o);
  }

  // What a query returns, for short checks.
  int64_t count(const std::string& name, std::vector<Filter> filters = {}, std::string since = "",
                std::string until = "") {
    Query q;
    q.Dataset = name;
    q.Op = "count";
    q.Filters = std::move(filters);
    q.Since = std::move(since);
    q.Until = std::move(until);
    return store->Run(q).Value.value();
  }

  // Runs the sqlite3 shell on the database file.
  std::string sql(const std::string& statement) {
    return base::Output({"sqlite3", "-cmd", ".timeout 5000", dir.Join("agent") + "/data.db", statement});
  }

  std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  base::TempDir dir{"vux-dstest-*"};
  std::unique_ptr<Store> store;
};

}  // namespace vux::dataset::testing
