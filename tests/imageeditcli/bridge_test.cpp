// The loopback bridge: the stand-in runtime calls it during
// `media image-edit render --media-id`, the fake platform answers.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/fake_platform.h"
#include "support/memory_ceiling.h"
#include "support/standin_runtime.h"

namespace vux {
namespace {

using testsupport::BlackBox;
using testsupport::BlackBoxResult;
using testsupport::FakeParams;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::StandinRuntime;

class Bridge : public ::testing::Test {
 protected:
  BlackBox box;
  StandinRuntime rt;
  testsupport::FakePlatform platform;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> jobReplies;  // job id -> status replies, the last repeats
  // Status requests seen so far for each job id. The count picks the next entry of jobReplies and
  // tells a test how often the bridge polled.
  std::map<std::string, size_t> jobPolls;

  void SetUp() override {
    platform.UseWith(box);
    platform.AddMedia({.id = "m1", .bytes = "PNGDATA", .contentType = "image/png"});
    // The job's id follows the selection's revision: revision 7 is job j7.
    platform.Route("POST", "/api/image-editor/segment", [](const RecordedRequest& r, const FakeParams&) {
      auto body = json::Parse(r.body);
      std::string id = "j" + std::to_string(body["revision"].get<int64_t>());
      return Reply::JSON(200, "{\"id\":\"" + id + "\",\"status\":\"queued\",\"model\":\"seg-1\"}");
    });
    platform.Route("GET", "/api/image-editor/segment/{id}", [this](const RecordedRequest&, const FakeParams& p) {
      std::lock_guard<std::mutex> lk(mu);
      auto& replies = jobReplies[p.at("id")];
      size_t n = jobPolls[p.at("id")]++;
      // n is the zero-based number of this poll. With three replies, polls 0, 1 and 2 take them in
      // turn and poll 3 gets min(3, 2) = 2, the last one again. A job without replies stays
      // running, which the cancellation test relies on; testing empty() first also keeps size() -
      // 1 from wrapping round.
      return Reply::JSON(200, replies.empty() ? "{\"status\":\"running\"}" : replies[std::min(n, replies.size() - 1)]);
    });
    platform.Route("DELETE", "/api/image-editor/segment/{id}",
                   [](const RecordedRequest&, const FakeParams&) { return Reply::Status(204); });
  }

  // Runs render on the library image with these bridge calls; the answers.
  json::Value render(const json::Value& calls, BlackBoxResult* out = nullptr) {
    // Both actions are scripted because one render command starts the runtime twice, as the count
    // of EditRuns in the cancellation test shows.
    json::Value s;
    s["edit"]["validate"] = json::Value::object();
    s["edit"]["render"]["bridge"] = calls;
    rt.Script(s);
    auto r = box.Run({"media", "image-edit", "render", "sky.iedl", "--media-id", "m1", "--runtime", rt.EditRunner()});
    // A refused bridge call is an answer to the runtime and not a failure of the command, so the
    // exit code is 0 even when the answers are 400 or 502.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (out) *out = r;
    return json::Parse(r.out)["bridge"];
  }
  size_t requests(const std::string& method, const std::string& path) {
    size_t n = 0;
    // RequestsTo selects by path alone, and a job's status polls and its DELETE share one path, so
    // the method is compared here; each match adds one.
    for (const auto& r : platform.Server().RequestsTo(path)) n += r.method == method;
    return n;
  }
};

TEST_F(Bridge, Selections) {
  jobReplies["j1"] = {"{\"status\":\"running\"}", "{\"status\":\"running\"}",
                      "{\"status\":\"complete\",\"url\":\"http://127.0.0.1/x.png\"}"};
  jobReplies["j2"] = {"{\"status\":\"failed\"}"};
  jobReplies["j3"] = {"{\"status\":\"failed\",\"error\":{\"message\":\"no sky found\"}}"};
  jobReplies["j5"] = {"{\"status\":\"complete\",\"url\":\"https://127.0.0.1:1/x.png\"}"};
  // The kind and the revision are like those of accepted selections; the pad field, which takes
  // the body past 5000 bytes, is what sets it apart, and the bridge answers "Invalid selection".
  std::string padded = "{\"kind\":\"sky\",\"revision\":9,\"pad\":\"" + std::string(5000, 'x') + "\"}";
  // Answer a[i] belongs to entry i here. The revision picks the job and so its replies: revision 5
  // becomes job j5, whose result has an https address.
  json::Value calls = json::Value::array({
      {{"path", "select"}, {"json", {{"kind", "sky"}, {"point", {{"x", 0.5}, {"y", 0.25}}}, {"revision", 1}}}},
      {{"path", "select"}, {"json", {{"kind", "Sky"}, {"revision", 8}}}},
      {{"path", "select"}, {"body", padded}},
      {{"path", "select"}, {"json", {{"kind", "subject"}, {"revision", 2}}}},
      {{"path", "select"}, {"json", {{"kind", "object"}, {"revision", 3}}}},
      {{"path", "select"}, {"json", {{"kind", "skin"}, {"revision", 5}}}},
      {{"path", "select"}, {"method", "GET"}},
      {{"path", "erase"}, {"method", "GET"}},
      {{"path", "erase"}, {"contentType", "multipart/form-data"}, {"body", "x"}},
      {{"base", "/select"}, {"json", {{"kind", "sky"}}}},
      {{"base", "/" + std::string(48, '0') + "/select"}, {"json", {{"kind", "sky"}}}},
  });
  auto a = render(calls);
  ASSERT_EQ(a.size(), calls.size());
  // Three polls, then an address that is not https: refused, and the ended job is not deleted.
  EXPECT_EQ(a[0]["status"], 502);
  EXPECT_EQ(a[0]["text"], "Invalid selection URL\n");
  // Two running replies and one complete reply make three polls; a finished status ends the
  // polling.
  EXPECT_EQ(jobPolls["j1"], 3u);
  EXPECT_EQ(requests("DELETE", "/api/image-editor/segment/j1"), 0u);
  auto posts = platform.Server().RequestsTo("/api/image-editor/segment");
  ASSERT_FALSE(posts.empty());
  // The bridge writes a new body with sorted keys and adds mediaId from the --media-id flag; the
  // runtime's call did not carry it.
  EXPECT_EQ(posts[0].body, "{\"kind\":\"sky\",\"mediaId\":\"m1\",\"point\":{\"x\":0.5,\"y\":0.25},\"revision\":1}");
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer " + platform.AccessToken());
  EXPECT_NE(posts[0].Header("X-vux-CLI-Version"), "");

  // Kinds are compared with regard to case: "Sky" is unknown although "sky" is accepted.
  EXPECT_EQ(a[1]["status"], 400);
  EXPECT_EQ(a[1]["text"], "Unknown selection\n");
  EXPECT_EQ(a[2]["status"], 400);
  EXPECT_EQ(a[2]["text"], "Invalid selection\n");
  // A failed job without a message gets a general text, one with a message passes it on, and both
  // name the job.
  EXPECT_EQ(a[3]["text"], "Selection failed (job j2)\n");
  EXPECT_EQ(a[4]["text"], "no sky found (job j3)\n");
  EXPECT_EQ(a[5]["status"], 502);
  // An https address passes the check that stopped j1, so the download is tried and fails. Only
  // the start is compared, since the rest of the text depends on the system; rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(a[5]["text"].get<std::string>().rfind("Get https://127.0.0.1:1: ", 0), 0u) << a[5]["text"];
  // A wrong method gives 405 on select but 400 on erase, and neither answer has a body.
  EXPECT_EQ(a[6]["status"], 405);
  EXPECT_EQ(a[6]["bytes"], 0);
  EXPECT_EQ(a[7]["status"], 400);
  EXPECT_EQ(a[7]["bytes"], 0);
  EXPECT_EQ(a[8]["status"], 400);
  // Calls 9 and 10 set the address themselves: one lacks the secret and the other has 48 digits
  // that are not the bridge's own. Both get 404, as if nothing were there.
  EXPECT_EQ(a[9]["status"], 404);
  EXPECT_EQ(a[10]["status"], 404);
  // Only the selections that reached the platform made jobs.
  EXPECT_EQ(posts.size(), 4u);
}

TEST_F(Bridge, CancelledSelectionDeletesTheJobOnce) {
  BlackBoxResult r;
  // Job j4 has no scripted replies, so it would run on; the runtime drops its request after 1500
  // ms, and the bridge must then delete the job.
  auto a = render(json::Value::array({{{"path", "select"},
                                       {"json", {{"kind", "background"}, {"revision", 4}}},
                                       {"abortAfterMs", 1500}}}),
                  &r);
  EXPECT_EQ(a[0]["aborted"], true);
  // The DELETE is recorded under the same path as the polls, so the count to wait for is one more
  // than the polls: after 3 polls, the fourth request. Waiting is needed because the DELETE may
  // arrive after the command has ended.
  ASSERT_TRUE(platform.Server().WaitFor("/api/image-editor/segment/j4", jobPolls["j4"] + 1));
  EXPECT_EQ(requests("DELETE", "/api/image-editor/segment/j4"), 1u);
  EXPECT_GE(jobPolls["j4"], 1u);
  // The library image was downloaded for the runtime and removed afterwards.
  auto runs = rt.EditRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["inputSha256"], base::SHA256Hex("PNGDATA"));
  EXPECT_EQ(runs[1]["inputMode"], "600");
  EXPECT_FALSE(base::Exists(runs[1]["request"]["input"].get<std::string>()));
  // The bridge's address: loopback, a port, and a secret of 48 hex digits.
  std::string remote = runs[1]["request"]["remote"].get<std::string>();
  ASSERT_EQ(remote.rfind("http://127.0.0.1:", 0), 0u) << remote;
  std::string secret = remote.substr(remote.find('/', 17) + 1);
  EXPECT_EQ(secret.size(), 48u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The eraser: replies chosen per call, the upload counted as it streams.
class Erase : public Bridge {
 protected:
  // Number of uploads so far, counted from zero; it picks the entry of replies. Atomic, like
  // received, because the handler changes it outside the lock.
  std::atomic<int> call{0};
  std::atomic<int64_t> received{0};
  // The last bytes of the upload, at most 256, enough to check the closing boundary without
  // keeping the body.
  std::string tail;
  std::string contentType, auth, cliVersion;
  // One answer per upload in order, the last repeating. The word "redirect" stands for a 307 and
  // other entries are sent as JSON. A test must fill this before render(), since the handler
  // indexes it without a check for empty.
  std::vector<std::string> replies;

  void SetUp() override {
    // The base set-up goes first: it connects the platform to the box and adds image m1, which the
    // upload route below belongs to.
    Bridge::SetUp();
    platform.Server().OnRaw("POST", "/api/images/m1/smudge-well", [this](httpd::Request& r, httpd::ResponseWriter& w) {
      int n = call++;
      {
        // The lock is held to copy the headers and later the tail, but not while the body streams.
        std::lock_guard<std::mutex> lk(mu);
        contentType = r.Header("Content-Type");
        auth = r.Header("Authorization");
        cliVersion = r.Header("X-vux-CLI-Version");
      }
      int64_t total = 0;
      std::string last;
      // The body is counted chunk by chunk and never collected, so a large upload costs the test
      // little memory.
      r.StreamBody([&](std::string_view chunk) {
        total += static_cast<int64_t>(chunk.size());
        last.append(chunk);
        // Trimming after the append keeps the newest bytes across chunk borders: 256 kept bytes
        // plus a chunk of 1000 make 1256, and the oldest 1000 go.
        if (last.size() > 256) last.erase(0, last.size() - 256);
      });
      received = total;
      {
        std::lock_guard<std::mutex> lk(mu);
        tail = last;
      }
      const std::string& reply = replies[std::min<size_t>(n, replies.size() - 1)];
      if (reply == "redirect") {
        // The target lies under the originals, where the prefix route below would answer 200, so a
        // followed redirect would succeed and appear among the recorded requests.
        w.Header().Set("Location", "/api/images/original/elsewhere.png");
        w.WriteHeader(307);
        return;
      }
      w.WriteJSON(200, reply);
    });
    // Result paths below the originals get these 3000 bytes unless a route for the exact path,
    // such as huge.png, says otherwise.
    platform.Server().OnPrefix("GET", "/api/images/original/",
                               Reply{200, {{"Content-Type", "image/png"}}, std::string(3000, 'p')});
    platform.Server().OnRaw("GET", "/api/images/original/huge.png", [](httpd::Request&, httpd::ResponseWriter& w) {
      w.Header().Set("Content-Type", "image/png");
      // 384 MiB is 402653184 bytes, so this is one byte over the limit. Only a few bytes follow
      // before the abort, so the refusal has to come from the announced length.
      w.Header().Set("Content-Length", "402653185");
      w.WriteHeader(200);
      w.Write("only the start");
      w.Flush();
      w.Abort(true);
    });
  }
};

TEST_F(Erase, HundredMegabytesStreamThrough) {
  replies = {"{\"success\":true,\"result\":{\"result_path\":\"u/1/out.png\",\"model\":\"smudge-2\"}}"};
  const int64_t size = 100 << 20;
  BlackBoxResult r;
  auto a = render(json::Value::array({{{"path", "erase"}, {"multipartBytes", size}}}), &r);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["status"], 200);
  EXPECT_EQ(a[0]["model"], "smudge-2");
  EXPECT_EQ(a[0]["contentType"], "image/png");
  EXPECT_EQ(a[0]["sha256"], base::SHA256Hex(std::string(3000, 'p')));
  // The whole body arrived, closing boundary included, with the runtime's
  // Content-Type and the access token, without the identification headers.
  EXPECT_GT(received.load(), size);
  EXPECT_EQ(contentType.rfind("multipart/form-data; boundary=standin", 0), 0u);
  std::string boundary = contentType.substr(contentType.find('=') + 1);
  // The closing line is two dashes, the boundary, two dashes and CRLF: six bytes more than the
  // boundary itself.
  EXPECT_EQ(tail.substr(tail.size() - boundary.size() - 6), "--" + boundary + "--\r\n");
  EXPECT_EQ(auth, "Bearer " + platform.AccessToken());
  EXPECT_EQ(cliVersion, "");
  auto gets = platform.Server().RequestsTo("/api/images/original/u/1/out.png");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Header("Authorization"), "Bearer " + platform.AccessToken());
  // Streamed, never held whole.
  if (vux::testsupport::MemoryCeilingsApply()) {
    // The ceiling of 80 MiB is below the 100 MiB body, so a bridge that collected the upload would
    // exceed it.
    EXPECT_LT(r.max_rss_kb, 80 * 1024) << "peak resident memory " << r.max_rss_kb << " kB";
  }
}

TEST_F(Erase, Refusals) {
  replies = {"{\"success\":true,\"result\":{\"result_path\":\"../../api/keys\"}}",
             "{\"success\":true,\"result\":{\"result_path\":\"a.png?x=1\"}}",
             "{\"success\":true,\"result\":{\"result_path\":\"a.png#f\"}}",
             "{\"success\":false,\"result\":{\"result_path\":\"a.png\"}}",
             "{\"success\":true,\"result\":{\"result_path\":\"\"}}",
             "redirect",
             "{\"success\":true,\"result\":{\"result_path\":\"missing/none.png\"}}",
             "{\"success\":true,\"result\":{\"result_path\":\"huge.png\",\"model\":\"m\"}}"};
  // An exact route makes the download itself fail, although the result path is acceptable.
  platform.Server().On("GET", "/api/images/original/missing/none.png", Reply::Status(404));
  json::Value calls = json::Value::array();
  // One upload per reply, because the handler picks its reply by the number of the call; entry i
  // of want below then belongs to reply i.
  for (size_t i = 0; i < replies.size(); i++) calls.push_back({{"path", "erase"}, {"multipartBytes", 1000}});
  auto a = render(calls);
  ASSERT_EQ(a.size(), replies.size());
  std::vector<std::pair<int, std::string>> want = {
      {502, "Smudgewell returned an invalid result path\n"},
      {502, "Smudgewell returned an invalid result path\n"},
      {502, "Smudgewell returned an invalid result path\n"},
      {502, "Smudgewell failed\n"},
      {502, "Smudgewell failed\n"},
      {502, "Smudgewell failed\n"},
      {502, "Smudgewell download failed\n"},
      {502, "Image exceeds the 384 MiB limit\n"},
  };
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(a[i]["status"], want[i].first) << i;
    EXPECT_EQ(a[i]["text"], want[i].second) << i;
  }
  // The redirect was not followed with the token.
  EXPECT_EQ(platform.Server().RequestsTo("/api/images/original/elsewhere.png").size(), 0u);
}

TEST_F(Erase, ResultPathsThatLeaveTheOriginalsAreRefusedHoweverEscaped) {
  // Most entries climb out or add a query or fragment only after decoding: %2e is a dot, %2f a
  // slash, %5c a backslash, %3f a question mark and %23 a hash. %252e needs two rounds to become a
  // dot, and %zz is no valid escape at all.
  std::vector<std::string> paths = {
      "%2e%2e/%2e%2e/auth/user/api-keys",
      "%2E%2E/%2E%2E/auth/user/api-keys",
      "..%2f..%2fauth%2fuser%2fapi-keys",
      "a/%2e%2e/%2e%2e/%2e%2e/auth/user/api-keys",
      "%252e%252e/%252e%252e/auth/user/api-keys",
      "..;/..;/auth/user/api-keys",
      "a%3fx=1",
      "a%23f",
      "a%5c..%5c..%5cauth",
      "a%00.png",
      "a\\b.png",
      ".",
      "%zz",
  };
  replies.clear();
  for (const std::string& p : paths) {
    // Marshal escapes the backslash in a\b.png; pasted into the JSON as it is, \b would be read as
    // a backspace.
    replies.push_back(json::Marshal(json::Value{{"success", true}, {"result", {{"result_path", p}}}}));
  }
  // A stored name that only looks odd stays below the originals.
  replies.push_back("{\"success\":true,\"result\":{\"result_path\":\"u/1/a..b%20c.png\",\"model\":\"m\"}}");
  json::Value calls = json::Value::array();
  for (size_t i = 0; i < replies.size(); i++) calls.push_back({{"path", "erase"}, {"multipartBytes", 100}});
  auto a = render(calls);
  ASSERT_EQ(a.size(), replies.size());
  for (size_t i = 0; i < paths.size(); i++) {
    EXPECT_EQ(a[i]["status"], 502) << paths[i];
    EXPECT_EQ(a[i]["text"], "Smudgewell returned an invalid result path\n") << paths[i];
  }
  // The one acceptable path was added after the refused ones, so its answer is at index
  // paths.size().
  EXPECT_EQ(a[paths.size()]["status"], 200);
  // Only the last result was fetched, and nothing outside the originals was
  // asked for with the token.
  size_t fetched = 0;
  for (const RecordedRequest& r : platform.Server().Requests()) {
    EXPECT_EQ(r.path.find("api-keys"), std::string::npos) << r.target;
    if (r.path.rfind("/api/images/original/", 0) == 0) {
      // The recorded path is decoded, so %20 appears as a space. The two dots are inside a name
      // and not a segment of their own, which is why this path is allowed.
      EXPECT_EQ(r.path, "/api/images/original/u/1/a..b c.png") << r.target;
      ++fetched;
    }
  }
  EXPECT_EQ(fetched, 1u);
}

}  // namespace
}  // namespace vux
