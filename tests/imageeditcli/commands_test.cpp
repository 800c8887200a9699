// `vux media image-edit validate|inspect|render|batch` run as a user runs
// them, against the stand-in runtime.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/fake_platform.h"
#include "support/standin_runtime.h"

namespace vux {
namespace {

using testsupport::BlackBox;
using testsupport::BlackBoxResult;
using testsupport::StandinRuntime;

class ImageEdit : public ::testing::Test {
 protected:
  BlackBox box;
  StandinRuntime rt;

  BlackBoxResult edit(const std::string& action, std::vector<std::string> extra = {},
                      testsupport::BlackBoxOptions o = {}) {
    std::vector<std::string> args = {"media", "image-edit", action, "sky.iedl", "--runtime", rt.EditRunner()};
    args.insert(args.end(), extra.begin(), extra.end());
    return box.Run(args, o);
  }
  void script(const std::string& action, const json::Value& behaviour) {
    // Starts from what earlier calls scripted, because Script is given the whole object: after
    // settings and then batch, both stand. Scripting the same action again replaces its behaviour.
    json::Value s = scripted_;
    s["edit"][action] = behaviour;
    scripted_ = s;
    rt.Script(s);
  }
  static std::string error(const BlackBoxResult& r) { return testsupport::LastEnvelope(r)["error"].get<std::string>(); }

  json::Value scripted_ = json::Value::object();
};

TEST_F(ImageEdit, RequestCarriesTypedFlags) {
  // The uneven spaces and the number 1.50 would be lost if the command parsed the result and wrote
  // it anew, so they show that the text is passed through.
  script("render", {{"replyRaw", "{\"protocol\":1,\"ok\":true,\"result\":{ \"b\" : 1.50, \"a\":[ ] }}"}});
  testsupport::BlackBoxOptions o;
  // Both secrets are in the command's own environment; the checks at the end of this run show that
  // they are kept from the runtime.
  o.env["GEMINI_API_KEY"] = "gk-secret";
  o.env["VUX_TOKEN"] = "pat-secret";
  auto r = edit("render",
                {"--param", "width=1200", "--param", "label=Hello", "--param", "flags=[1,2]", "--param", "note=",
                 "--asset", "logo=./logo.png", "--timeout", "90s", "-o", "out.png", "--browser", "/usr/bin/chromium"},
                o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The result exactly as the runtime wrote it.
  EXPECT_EQ(r.out, "{ \"b\" : 1.50, \"a\":[ ] }\n");
  auto runs = rt.EditRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["endsWithNewline"], false);
  // Values that parse as JSON keep their type: 1200 is a number and [1,2] an array. Hello does not
  // parse and stays a string, and an empty value becomes an empty string. Parameters are sorted by
  // name, 90s becomes 90000 ms, and quality is 0.92 when no flag sets it.
  EXPECT_EQ(runs[0]["rawRequest"],
            "{\"protocol\":1,\"action\":\"render\",\"recipe\":\"sky.iedl\",\"output\":\"out.png\","
            "\"browser\":\"/usr/bin/chromium\",\"quality\":0.92,\"timeout\":90000,\"overwrite\":false,"
            "\"params\":{\"flags\":[1,2],\"label\":\"Hello\",\"note\":\"\",\"width\":1200},"
            "\"assets\":{\"logo\":\"./logo.png\"}}");
  EXPECT_FALSE(runs[0]["env"].contains("GEMINI_API_KEY"));
  EXPECT_FALSE(runs[0]["env"].contains("VUX_TOKEN"));

  r = edit("inspect", {"--quality", "0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  runs = rt.EditRuns();
  // qualitySet tells the runtime that the user chose the value; the request above, made without
  // the flag, has no such key. The time-out without a flag is 120000 ms, two minutes.
  EXPECT_EQ(runs.back()["request"]["qualitySet"], true);
  EXPECT_EQ(runs.back()["request"]["quality"], 0.5);
  EXPECT_EQ(runs.back()["request"]["timeout"], 120000);
}

TEST_F(ImageEdit, FlagsRefusedBeforeTheRuntimeRuns) {
  std::string dir = box.Home() + "/in";
  // The folder must exist so that dir/../in, in the last case, leads back to it. The two spellings
  // differ as text, so a plain string comparison would not find them equal.
  base::MkdirAll(dir, 0755);
  // The numeric cases lie just outside both ends of their ranges: 0.05 and 1.5 for quality, 0 and
  // 5 for concurrency. Each error text is compared whole.
  struct Case {
    std::string action;
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {"render", {"--param", "=3"}, "--param requires name=value"},
      {"render", {"--param", "width"}, "--param requires name=value"},
      {"render", {"--param", "a=1", "--param", "a=2"}, "duplicate parameter a"},
      {"render", {"--asset", "logo="}, "--asset requires name=path"},
      {"render", {"--asset", "=x.png"}, "--asset requires name=path"},
      {"render", {"--asset", "a=x", "--asset", "a=y"}, "duplicate asset a"},
      {"render", {"--timeout", "0s"}, "--timeout must be positive"},
      {"render", {"--format", "gif"}, "--format must be jpeg, png or webp"},
      {"render", {"--quality", "1.5"}, "--quality must be between 0.1 and 1"},
      {"render", {"--quality", "0.05"}, "--quality must be between 0.1 and 1"},
      {"batch", {"--concurrency", "5"}, "--concurrency must be between 1 and 4"},
      {"batch", {"--concurrency", "0"}, "--concurrency must be between 1 and 4"},
      {"render", {"--media-id", "m1", "--input", "a.png"}, "--media-id cannot be combined with --input or batch"},
      {"batch", {"--media-id", "m1"}, "--media-id cannot be combined with --input or batch"},
      {"batch", {"--input-dir", dir}, "batch requires --input-dir and --output-dir"},
      {"batch", {"--input-dir", dir, "--output-dir", dir + "/../in"},
       "batch output directory must differ from input directory"},
  };
  for (const auto& c : cases) {
    auto r = edit(c.action, c.flags);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(error(r), c.error);
  }
  // Checked once after the loop: a single run started by one of the cases would show here.
  EXPECT_EQ(rt.EditRuns().size(), 0u);
}

TEST_F(ImageEdit, Replies) {
  // An error from the runtime is passed on word for word, and a wrong protocol number fails even
  // with ok set. An exit code alone gives the bare status, while an unreadable reply with diag 2
  // also brings the two diagnostic lines into the message.
  struct Case {
    json::Value behaviour;
    std::string error;
  } cases[] = {
      {{{"reply", {{"protocol", 1}, {"ok", false}, {"error", "recipe line 3: unknown step"}}}},
       "recipe line 3: unknown step"},
      {{{"reply", {{"protocol", 2}, {"ok", true}}}}, "incompatible image runtime protocol"},
      {{{"exit", 3}}, "exit status 3"},
      {{{"replyRaw", "oops"}, {"diag", 2}, {"exit", 1}},
       "image runtime failed: exit status 1: diagnostic line 1\ndiagnostic line 2\n"},
  };
  for (const auto& c : cases) {
    // Replaces the validate behaviour of the case before.
    script("validate", c.behaviour);
    auto r = edit("validate");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(error(r), c.error);
  }
}

TEST_F(ImageEdit, TimeOutInterruptsTheRuntime) {
  // The runtime would sleep for 20 s, far beyond the time-out of 1 s, so the reply can only come
  // from the deadline.
  script("render", {{"sleepMs", 20000}});
  auto r = edit("render", {"--timeout", "1s"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(error(r), "request timed out: image editing cancelled or timed out: context deadline exceeded");
  auto runs = rt.EditRuns();
  ASSERT_EQ(runs.size(), 1u);
  // SIGINT can be caught, which lets the runtime note it and stop by itself; no other catchable
  // signal was recorded. The exit code for a time-out is 4, unlike the 1 of other failures.
  EXPECT_EQ(runs[0]["signals"], json::Value::array({"SIGINT"}));
}

TEST_F(ImageEdit, FarTimeOutsRunAsLongTimeOuts) {
  // The longest durations the flag takes: the deadline is capped, not
  // overflowed into the past.
  script("validate", {{"result", {{"valid", true}}}});
  for (const char* t : {"2562047h", "2562047h47m16s", "2500000h"}) {
    auto r = edit("validate", {"--timeout", t});
    EXPECT_EQ(r.exit_code, 0) << t << ": " << r.err;
    EXPECT_EQ(r.out, "{\"valid\":true}\n") << t;
  }
  auto runs = rt.EditRuns();
  ASSERT_EQ(runs.size(), 3u);
  // 2562047h is 9223369200 s and 47m16s adds 2836 s, which makes 9223372036 s, less than a second
  // below what 64-bit nanoseconds can hold. The runtime still gets the full value in milliseconds.
  EXPECT_EQ(runs[1]["request"]["timeout"], 9223372036000LL);
}

TEST_F(ImageEdit, ReportFile) {
  script("inspect", {{"result", {{"steps", 2}}}});
  std::string report = box.Home() + "/report.json";
  auto r = edit("inspect", {"--report", report});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"steps\":2}\n");
  // The report holds the same bytes as the standard output, newline included.
  EXPECT_EQ(base::ReadFile(report), "{\"steps\":2}\n");
  // An existing report is kept, and nothing is printed.
  base::WriteFile(report, "old report, longer than the new one\n", 0644);
  r = edit("inspect", {"--report", report});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(error(r), "open " + report + ": file exists");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(base::ReadFile(report), "old report, longer than the new one\n");
  r = edit("inspect", {"--report", report, "--overwrite"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The old text was longer than the new, so equality shows that the file was cut and not just
  // written over from the start.
  EXPECT_EQ(base::ReadFile(report), "{\"steps\":2}\n");
}

TEST_F(ImageEdit, BatchExpandsTheFolder) {
  std::string in = box.Home() + "/in", out = box.Home() + "/out/sub";
  // A folder with an image suffix, which must be left out of the batch.
  base::MkdirAll(in + "/d.jpg", 0755);
  // c.gif has a suffix that is not accepted, while B.PNG and e.WebP show that case does not
  // matter.
  for (const char* n : {"B.PNG", "a.jpeg", "c.gif", "e.WebP"}) base::WriteFile(in + "/" + n, "x", 0644);
  // The batch first asks the runtime for the recipe's settings, because the output names need the
  // format; this is the first of the two runs counted below.
  script("settings", {{"result", {{"format", "png"}}}});
  script("batch", {{"result", {{"failures", 1}, {"items", 3}}}});
  auto r = edit("batch", {"--input-dir", in, "--output-dir", out});
  // One failed image makes the whole command fail, yet the result is printed so that the caller
  // can see the counts.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\"failures\":1,\"items\":3}\n");
  EXPECT_EQ(error(r), "1 image(s) failed");
  // Neither out nor sub existed, so the command made both levels.
  EXPECT_TRUE(base::IsDir(out));
  auto runs = rt.EditRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["request"]["action"], "settings");
  const auto& req = runs[1]["request"];
  // Without the flag the concurrency is 3 for these three images; the test with ten images gets 4,
  // the most the flag allows.
  EXPECT_EQ(req["concurrency"], 3);
  json::Value items = json::Value::array();
  // The order is by byte value, which puts the capital B before the small a.
  for (const char* n : {"B.PNG", "a.jpeg", "e.WebP"}) {
    // The output keeps the full input name, so B.PNG becomes B.PNG.edited.png, and two inputs that
    // differ only in their suffix would not share an output.
    std::string o = out + "/" + n + ".edited.png";
    items.push_back({{"input", in + "/" + n}, {"output", o}, {"resolved", o + ".iedl-resolved.json"}});
  }
  EXPECT_EQ(req["items"], items);

  // --format wins over the recipe's own codec; an empty folder has nothing to do.
  script("batch", {{"result", {{"failures", 0}}}});
  r = edit("batch", {"--input-dir", in, "--output-dir", out, "--format", "webp", "--concurrency", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(rt.EditRuns().back()["request"]["items"][0]["output"], out + "/B.PNG.edited.webp");
  EXPECT_EQ(rt.EditRuns().back()["request"]["concurrency"], 1);
  base::MkdirAll(box.Home() + "/empty", 0755);
  r = edit("batch", {"--input-dir", box.Home() + "/empty", "--output-dir", out});
  EXPECT_EQ(error(r), "no PNG, JPEG or WebP inputs found");
}

TEST_F(ImageEdit, BatchTimeIsPerWavePlusOne) {
  std::string in = box.Home() + "/in";
  base::MkdirAll(in, 0755);
  for (int i = 0; i < 10; i++) base::WriteFile(in + "/" + std::to_string(i) + ".png", "x", 0644);
  script("settings", {{"result", {{"format", "png"}}}});
  // 10 images, 4 at a time: 3 waves + 1 = 4 x 2 s; a run of 4.5 s fits (it
  // would not in one or two per-image time-outs).
  script("batch", {{"sleepMs", 4500}, {"result", {{"failures", 0}}}});
  auto r = edit("batch", {"--input-dir", in, "--output-dir", box.Home() + "/out", "--timeout", "2s"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(rt.EditRuns().back()["request"]["concurrency"], 4);
  // The runtime is told the time-out for one image, 2 s, while the command itself waits for the
  // total of 8 s.
  EXPECT_EQ(rt.EditRuns().back()["request"]["timeout"], 2000);
}

TEST_F(ImageEdit, ValidateLibraryImageNeverCallsThePlatform) {
  testsupport::FakePlatform platform;
  // Connects the platform to the box, so that a request, if one were made, would be counted.
  platform.UseWith(box);
  auto r = edit("validate", {"--media-id", "m1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"valid\":true}\n");
  EXPECT_EQ(platform.Server().Count(), 0u);
  ASSERT_EQ(rt.EditRuns().size(), 1u);
  // The runtime gets the id itself, so validation needs neither the image nor a download.
  EXPECT_EQ(rt.EditRuns()[0]["request"]["mediaId"], "m1");
}

TEST_F(ImageEdit, MissingRuntimeOrNode) {
  testsupport::BlackBoxOptions o;
  o.env["IEDL_RUNTIME"] = "";
  // Calls box.Run directly because edit() adds --runtime, which would hide the missing runtime.
  auto r = box.Run({"media", "image-edit", "validate", "sky.iedl"}, o);
  EXPECT_EQ(error(r),
            "IEDL runtime is missing: run vux update --runtime-only for this release, or set --runtime "
            "/path/to/image-editor/runner.mjs");
  // Here the runtime is given, so the command gets as far as looking for Node.
  r = edit("validate", {"--node", "/nonexistent/node"});
  EXPECT_EQ(error(r), "image-edit requires Node.js 20+: install Node or use --node /path/to/node");
}

}  // namespace
}  // namespace vux
