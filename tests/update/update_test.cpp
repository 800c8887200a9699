/*
 * Tests version comparison as plain functions over tables, and the daily update check end to end
 * through MaybeEnforce against a fake server. The fixture points the config directory,
 * UpdateBaseURL and Now at its own values, so each test starts without a cache file and moves the
 * clock by hand. A typical test publishes a manifest, runs Check, then compares the notices, the
 * refusals, the number of requests and the cache on disk. The redirected settings are global to
 * the process, so these tests cannot share it with others running at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/fake_server.h"
#include "update/update.h"

namespace vux::update {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

// Only the three numbers are compared, so 1.5.1-rc.2 is not newer than 1.5.1. When one side does
// not parse, a differing text counts as newer: "nightly", or "1.5" against "1.5.0". Current
// versions that are empty, "dev" or end in "-dirty" are never told of anything. "1..3" equals
// "1.0.3", which fits an empty part being read as 0.
TEST(update_Versions, IsNewer) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  const Case cases[] = {
      {"1.5.1", "1.5.1", false},       {"v1.5.1", "1.5.1", false},       {"1.5.1", "v1.5.1", false},
      {"1.5.1", "1.5.1-rc.2", false},  {"1.5.1", "1.5.1+build7", false}, {"1.5.1", "1.6.0-rc.1", true},
      {"1.5.1", "1.5.2", true},        {"1.5.1", "1.4.9", false},        {"1.5.1", "2.0.0", true},
      {"1.5.1", "nightly", true},      {"1.5", "1.5.0", true},           {"V1.5.1", "1.5.1", true},
      {"dev", "9.9.9", false},         {"", "1.0.0", false},             {"1.5.1-dirty", "9.9.9", false},
      {"1.10.0", "1.9.0", false},      {"1..3", "1.0.3", false},         {"1.5.1", "1.5.1.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewer(c.current, c.latest), c.newer) << c.current << " vs " << c.latest;
  }
}

TEST(update_Versions, ParseSemver) {
  auto v = parseSemver("v1.2.3-rc.1+x");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1);
  EXPECT_EQ(v->minor, 2);
  EXPECT_EQ(v->patch, 3);
  // A lower-case v is the one prefix accepted, and digits must be ASCII: the last part of "1.2.٣"
  // is a digit in another script.
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.x", "V1.2.3", "1.2.٣", "", "x"}) {
    EXPECT_FALSE(parseSemver(bad)) << bad;
  }
}

// Unlike IsNewer, this gives way when either side does not parse: "1.5" or a minimum of "nightly"
// never blocks the user. Equal versions pass, so the minimum itself is still supported.
TEST(update_Versions, MustUpgrade) {
  struct Case {
    const char* current;
    const char* minimum;
    bool must;
  };
  const Case cases[] = {
      {"1.5.1", "1.5.2", true},  {"v1.5.1", "v1.5.2", true}, {"1.5.2", "1.5.2", false},
      {"1.6.0", "1.5.2", false}, {"1.5.1", "nightly", false}, {"1.5", "1.5.2", false},
      {"dev", "9.0.0", false},   {"", "9.0.0", false},        {"1.0.0-dirty", "9.0.0", false},
      {"1.5.1", "", false},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.minSupportedVersion = c.minimum;
    m.minSupportedReason = "old protocol";
    auto [must, reason] = m.MustUpgrade(c.current);
    EXPECT_EQ(must, c.must) << c.current << " vs " << c.minimum;
    if (must) {
      EXPECT_EQ(reason, "old protocol");
    }
  }
  // A null manifest, as when nothing could be loaded, demands no upgrade.
  EXPECT_FALSE(MustUpgrade(nullptr, "1.0.0").first);
}

// The version becomes part of a request path, so slashes and spaces are refused and the first
// character may not be a dot or a dash.
TEST(update_Versions, ValidReleaseVersion) {
  for (const char* ok : {"v1.5.1", "1.5.1-rc.2", "1.5.1+b_7", "a"}) EXPECT_TRUE(validReleaseVersion(ok)) << ok;
  for (const char* bad : {"", "-1", "../etc", "1.5/x", "v1 5", ".v1"}) EXPECT_FALSE(validReleaseVersion(bad)) << bad;
  EXPECT_TRUE(validReleaseVersion(std::string(128, 'a')));
  EXPECT_FALSE(validReleaseVersion(std::string(129, 'a')));
}

// The daily check against a local manifest server, with a private config
// directory and a clock the test moves.
class update_DailyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    // A value inherited from the developer's shell would silence the check and make the tests
    // fail.
    unsetenv("VUX_NO_UPDATE_CHECK");
    savedURL_ = UpdateBaseURL;
    UpdateBaseURL = server_.URL();
    Now = [this] { return now_; };
  }
  void TearDown() override {
    UpdateBaseURL = savedURL_;
    unsetenv("VUX_NO_UPDATE_CHECK");
  }

  // Leaves out the minimum and the reason when they are empty, as a manifest without them would.
  // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  void Publish(const std::string& version, const std::string& min = "", const std::string& reason = "") {
    std::string body = R"({"version":")" + version + R"(","files":[],"imageEditRuntime":null)";
    if (!min.empty()) body += R"(,"minSupportedVersion":")" + min + "\"";
    if (!reason.empty()) body += R"(,"minSupportedReason":")" + reason + "\"";
    body += "}";
    server_.On("GET", "/cli/latest/manifest.json", Reply::JSON(200, body));
  }

  // Runs one check as the pre-run hook would, then one as the post-run hook.
  struct Outcome {
    std::vector<std::string> notices;
    std::vector<std::string> refusals;
  };
  // Each call passes one callback and null for the other, so the first can only refuse and the
  // second only notify. A refused command never reaches its post-run hook, hence the condition.
  // The first call stamps the cache, so the pair makes one request at most.
  Outcome Check(const std::string& current) {
    Outcome o;
    MaybeEnforce(current, nullptr,
                 [&](const std::string& c, const std::string& m, const std::string& r) {
                   o.refusals.push_back(c + "<" + m + ":" + r);
                 });
    if (o.refusals.empty()) {
      MaybeEnforce(current, [&](const std::string& c, const std::string& l) { o.notices.push_back(c + "->" + l); },
                   nullptr);
    }
    return o;
  }

  // Reads the file itself, so that tests see what was stored and not what the check made of it.
  cacheState Cache() {
    cacheState st;
    json::Unmarshal(base::ReadFile(cachePath()), st);
    return st;
  }

  base::TempDir dir_{"", "vux-update-test-*"};
  FakeServer server_;
  std::string savedURL_;
  int64_t now_ = 1'700'000'000;
};

TEST_F(update_DailyCheck, FetchesOncePerDayAndNotifiesFromTheCache) {
  Publish("1.6.0");
  Outcome first = Check("1.5.1");
  EXPECT_EQ(first.notices, std::vector<std::string>{"1.5.1->1.6.0"});
  EXPECT_EQ(server_.Count("/cli/latest/manifest.json"), 1u);
  EXPECT_EQ(server_.Last().Header("User-Agent"), "vux-cli-updater");
  // The exact text shows that empty minimum fields are not written.
  EXPECT_EQ(base::ReadFile(cachePath()), R"({"last_check_at":1700000000,"latest_version":"1.6.0"})");
  EXPECT_EQ(base::Stat(cachePath()).mode & 0777, 0600u);

  // One second short of a day, so the newly published 1.7.0 must stay unseen.
  now_ += 86399;
  Publish("1.7.0");
  EXPECT_EQ(Check("1.5.1").notices, std::vector<std::string>{"1.5.1->1.6.0"}) << "decided from the cache";
  EXPECT_EQ(server_.Count("/cli/latest/manifest.json"), 1u);

  now_ += 1;  // exactly a day after the stamp
  EXPECT_EQ(Check("1.5.1").notices, std::vector<std::string>{"1.5.1->1.7.0"});
  EXPECT_EQ(server_.Count("/cli/latest/manifest.json"), 2u);

  EXPECT_TRUE(Check("1.7.0").notices.empty());
  EXPECT_TRUE(Check("v1.7.0").notices.empty());
}

TEST_F(update_DailyCheck, RefusesBelowTheMinimumAndCallsOnlyOneAction) {
  Publish("1.6.0", "1.5.2", "the old upload protocol is gone");
  int notices = 0;
  std::vector<std::string> refusals;
  // 1.5.1 is both below the minimum 1.5.2 and older than 1.6.0. With both callbacks given, the
  // refusal wins and the notice is not sent.
  MaybeEnforce(
      "1.5.1", [&](const std::string&, const std::string&) { notices++; },
      [&](const std::string& c, const std::string& m, const std::string& r) { refusals.push_back(c + " " + m + " " + r); });
  EXPECT_EQ(refusals, std::vector<std::string>{"1.5.1 1.5.2 the old upload protocol is gone"});
  EXPECT_EQ(notices, 0);
  // Later runs refuse from the cache without a fetch.
  EXPECT_EQ(Check("1.5.1").refusals.size(), 1u);
  EXPECT_EQ(server_.Count(), 1u);
  EXPECT_TRUE(Check("1.5.2").refusals.empty());
}

TEST_F(update_DailyCheck, FailedFetchStampsTheCacheAndKeepsTheCachedMinimum) {
  // A stamp 90000 s old is past the 86400 s limit, which makes a fetch due at once.
  saveCache({now_ - 90000, "1.6.0", "1.5.2", "reason"});
  // Four ways to fail: an error status, a manifest without a version, a body of more than 1 MiB
  // and a dropped connection.
  for (Reply r : {Reply::Status(404), Reply::JSON(200, R"({"builtAt":"x"})"),
                  Reply::JSON(200, "{\"version\":\"" + std::string(1 << 20, 'x') + "\"}"), Reply::Reset()}) {
    server_.On("GET", "/cli/latest/manifest.json", r);
    Outcome o = Check("1.5.1");
    EXPECT_EQ(o.refusals, std::vector<std::string>{"1.5.1<1.5.2:reason"});
    cacheState st = Cache();
    // The stamp moves even though the fetch failed; otherwise a broken server would be asked again
    // on each run.
    EXPECT_EQ(st.last_check_at, now_);
    EXPECT_EQ(st.latest_version, "1.6.0");
    EXPECT_EQ(st.min_supported_version, "1.5.2");
    // Makes the next reply due for a fetch. The final count of 4 proves that each failure was met
    // once and not retried.
    now_ += 86400;
  }
  EXPECT_EQ(server_.Count(), 4u);
}

TEST_F(update_DailyCheck, UnreachableHostIsSilentAndNotRetriedForADay) {
  server_.Stop();
  Outcome o = Check("1.5.1");
  EXPECT_TRUE(o.notices.empty());
  EXPECT_TRUE(o.refusals.empty());
  EXPECT_EQ(Cache().last_check_at, now_);
  EXPECT_EQ(Cache().latest_version, "");
}

TEST_F(update_DailyCheck, SkippedBuildsAndTheSwitch) {
  // The minimum of 9.0.0 would refuse an ordinary 1.5.1, so silence can only come from the build
  // name or the switch.
  Publish("1.6.0", "9.0.0");
  for (const char* v : {"dev", ""}) {
    Outcome o = Check(v);
    EXPECT_TRUE(o.notices.empty() && o.refusals.empty()) << v;
  }
  setenv("VUX_NO_UPDATE_CHECK", "1", 1);
  EXPECT_TRUE(Check("1.5.1").refusals.empty());
  EXPECT_EQ(server_.Count(), 0u);
  // Skipped runs leave no stamp, so the first run that is not skipped fetches at once.
  EXPECT_FALSE(base::Exists(cachePath()));

  setenv("VUX_NO_UPDATE_CHECK", "true", 1);
  EXPECT_EQ(Check("1.5.1").refusals.size(), 1u) << "only \"1\" silences the check";
  EXPECT_EQ(server_.Count(), 1u);
}

// Unlike "dev", a dirty build goes through the fetch and fills the cache; only the decision made
// from it is suppressed.
TEST_F(update_DailyCheck, DirtyBuildFetchesButIsNeverToldAnything) {
  Publish("1.6.0", "9.0.0");
  Outcome o = Check("1.5.1-dirty");
  EXPECT_TRUE(o.notices.empty());
  EXPECT_TRUE(o.refusals.empty());
  EXPECT_EQ(server_.Count(), 1u);
  EXPECT_EQ(Cache().min_supported_version, "9.0.0");
}

TEST_F(update_DailyCheck, StaleOrBrokenCachesFetch) {
  Publish("1.6.0");
  for (std::string content : {std::string(R"({"last_check_at":0,"latest_version":"1.0.0"})"),
                              std::string(R"({"last_check_at":-5,"latest_version":"1.0.0"})"),
                              std::string(R"({"latest_version":"1.0.0"})"), std::string("not json")}) {
    // No check has run yet on the first pass, so the directory is not there to hold the file.
    base::MkdirAll(dir_.path() + "/vux", 0700);
    base::WriteFile(cachePath(), content, 0600);
    // Makes the count below belong to this content alone.
    server_.ClearRequests();
    EXPECT_EQ(Check("1.5.1").notices, std::vector<std::string>{"1.5.1->1.6.0"}) << content;
    EXPECT_EQ(server_.Count(), 1u) << content;
  }
  // A stamp in the future fetches nothing until the clock passes it by a day.
  saveCache({now_ + 1000, "1.0.1", "", ""});
  server_.ClearRequests();
  // The stamp is now 85000 s old (86000 - 1000), still under a day. The notice therefore names the
  // cached 1.0.1 and not the published 1.6.0.
  now_ += 86000;
  EXPECT_EQ(Check("1.0.0").notices, std::vector<std::string>{"1.0.0->1.0.1"});
  EXPECT_EQ(server_.Count(), 0u);
}

TEST_F(update_DailyCheck, CachedMinimumWithoutLatestStillRefuses) {
  // Stamped now, so no fetch fills in the missing latest version. The minimum is judged without
  // it, and the empty reason leaves the refusal ending in a bare colon.
  saveCache({now_, "", "2.0.0", ""});
  Outcome o = Check("1.5.1");
  EXPECT_EQ(o.refusals, std::vector<std::string>{"1.5.1<2.0.0:"});
  EXPECT_TRUE(o.notices.empty());
  // An empty latest version must count as unknown: as text it differs from 2.0.0 and could
  // otherwise pass for newer.
  MaybeEnforce("2.0.0", [&](const std::string&, const std::string&) { ADD_FAILURE() << "no notice"; }, nullptr);
}

// Each writer stores one letter repeated, with its own length from 200 to 350. A file mixed from
// two saves would hold a second letter or fail to parse.
TEST_F(update_DailyCheck, ConcurrentSavesNeverMixAFile) {
  // Gives the reader a complete file to start with, before any writer has finished.
  saveCache({1, "ssss", "", ""});
  std::atomic<int> running{4};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([w, &running] {
      for (int i = 0; i < 100; i++) {
        saveCache({i, std::string(200 + w * 50, static_cast<char>('a' + w)), "", ""});
      }
      running--;
    });
  }
  int reads = 0;
  while (running > 0) {
    cacheState st;
    ASSERT_NO_THROW(json::Unmarshal(base::ReadFile(cachePath()), st));
    // Guards the index [0] in the next check.
    ASSERT_FALSE(st.latest_version.empty());
    EXPECT_EQ(st.latest_version, std::string(st.latest_version.size(), st.latest_version[0]));
    reads++;
  }
  for (auto& t : writers) t.join();
  // Without at least one read while the writers ran, the loop would have proved nothing.
  EXPECT_GT(reads, 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/vux")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"update-cache.json"}) << "no temporary file is left behind";
}

TEST_F(update_DailyCheck, VersionManifestRefusesBadVersionsWithoutARequest) {
  // EXPECT_THROW sees only the type, so the inner catch checks the message and rethrows for the
  // outer check.
  EXPECT_THROW(
      {
        try {
          FetchVersionManifest(Context::Background(), "../../x");
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "invalid release version");
          throw;
        }
      },
      Error);
  // The refusal comes before any network access.
  EXPECT_EQ(server_.Count(), 0u);
  server_.On("GET", "/cli/v1.4.0/manifest.json", Reply::JSON(200, R"({"version":"v1.4.0"})"));
  EXPECT_EQ(FetchVersionManifest(Context::Background(), "v1.4.0").version, "v1.4.0");
  server_.On("GET", "/cli/v1.4.1/manifest.json", Reply::Status(404));
  try {
    FetchVersionManifest(Context::Background(), "v1.4.1");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "fetch manifest: status 404");
  }
}

}  // namespace
}  // namespace vux::update
