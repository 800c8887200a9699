// vux media edit export run as a user runs it: a real script over media made
// with ffmpeg, probed by the program, exported against the fake platform
// (library check, uploads into its storage, media details, projects).
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "contenthash/contenthash.h"
#include "support/blackbox.h"
#include "support/fake_platform.h"
#include "support/media.h"

namespace {

using vux::json::Value;
using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::FakeMedia;
using vux::testsupport::FakeParams;
using vux::testsupport::FakePlatform;
using vux::testsupport::RecordedRequest;
using vux::testsupport::Reply;
namespace media = vux::testsupport::media;

// The script and its media, made once for the whole binary. The talk is
// both the main video and a picture-in-picture insert.
struct Fixture {
  vux::base::TempDir dir{"vux-editexport-*"};
  std::string talk, photo, bed, script;
  Fixture() {
    talk = media::Video(dir.path(), media::VideoSpec{.seconds = 4}, "talk.mp4");
    photo = media::Image(dir.path(), "photo.png");
    bed = media::Tone(dir.path(), 2, 220, "bed.wav");
    script = dir.Join("final.edit.vuro");
    vux::base::WriteFile(script,
                         "source \"talk.mp4\"\n"
                         "cut 0 1.5\n"
                         "cut 2 3.5\n"
                         "transition xfade 0.5\n"
                         "insert \"talk.mp4\" at 0.5 for 1 mode=pip pos=top-right scale=0.3 shape=rect\n"
                         "still \"photo.png\" for 1 motion=zoom\n"
                         "text \"Hello\" at 0.2 for 1 pos=top size=48 color=white\n"
                         "music \"bed.wav\" style=podcast\n",
                         0644);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

// The fake platform with what the export needs beyond the library and the
// uploads: the library check by content key and the video-editor projects.
struct Env {
  FakePlatform p;
  BlackBox box;
  std::mutex mu;
  std::map<std::string, std::string> known;  // content key → media id
  bool checkFails = false;
  std::set<std::string> takenNames;
  std::vector<Value> projects;  // bodies of the project creations, in order

  Env() {
    p.UseWith(box);
    p.AddAlbum(vux::json::Parse(R"({"id":"alb-1","name":"Trip"})"));
    p.Route("POST", "/api/images/check-backed-up", [this](const RecordedRequest& r, const FakeParams&) {
      std::lock_guard<std::mutex> lk(mu);
      if (checkFails) return Reply::JSON(500, R"({"error":"library unavailable"})");
      Value body = vux::json::Parse(r.body);
      Value out = {{"backed_up", Value::array()}, {"not_found", Value::array()}};
      for (const Value& h : body["content_hashes"]) {
        auto it = known.find(h.get<std::string>());
        if (it == known.end()) out["not_found"].push_back(h);
        else out["backed_up"].push_back({{"content_hash", h}, {"media_id", it->second}});
      }
      return Reply::JSON(200, out.dump());
    });
    p.Route("POST", "/api/video-editor/projects", [this](const RecordedRequest& r, const FakeParams&) {
      std::lock_guard<std::mutex> lk(mu);
      Value body = vux::json::Parse(r.body);
      projects.push_back(body);
      const std::string name = body["name"].get<std::string>();
      if (takenNames.count(name)) return Reply::JSON(409, R"({"error":"a project with this name exists"})");
      takenNames.insert(name);
      Value out = {{"id", "proj-" + std::to_string(projects.size())},
                   {"name", name},
                   {"createdAt", "2025-03-07T13:05:09Z"},
                   {"updatedAt", "2025-03-07T13:05:09Z"},
                   {"version", 1}};
      return Reply::JSON(201, out.dump());
    });
  }

  BlackBoxResult Export(std::vector<std::string> extra) {
    std::vector<std::string> args = {"media", "edit", "export", fixture().script};
    args.insert(args.end(), extra.begin(), extra.end());
    return box.Run(args);
  }

  // File names of the uploads the platform handed out.
  std::vector<std::string> UploadedNames() {
    std::vector<std::string> names;
    for (const auto& u : p.Storage().Uploads()) names.push_back(vux::base::filepath::Base(u.filePath));
    std::sort(names.begin(), names.end());
    return names;
  }

  // The project creations so far, read under the lock the route writes them
  // under.
  std::vector<Value> Projects() {
    std::lock_guard<std::mutex> lk(mu);
    return projects;
  }
};

Value parse(const std::string& s) {
  Value v;
  EXPECT_NO_THROW(v = vux::json::Parse(s)) << s;
  return v;
}

Value envelope(const BlackBoxResult& r) {
  size_t at = r.err.rfind("{\n  \"error\"");
  return parse(at == std::string::npos ? r.err : r.err.substr(at));
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Every URL-valued key of the document.
void collectURLs(const Value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (it->is_string() && k.size() > 3 && k.compare(k.size() - 3, 3, "Url") == 0)
        out.push_back(it->get<std::string>());
      collectURLs(*it, out);
    }
  } else if (v.is_array()) {
    for (const Value& e : v) collectURLs(e, out);
  }
}

TEST(MediaEditExport, UploadsEachFileOnceAndCreatesTheProject) {
  Env env;
  BlackBoxResult r = env.Export({"--new-album", "  Exports  "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value res = parse(r.out);
  EXPECT_EQ(res["album"], "Exports");
  EXPECT_EQ(res["projectId"], "proj-1");
  EXPECT_EQ(res["projectName"], "final.edit");  // only the last extension is cut
  EXPECT_EQ(res["mediaUploaded"], 3);
  EXPECT_EQ(res["mediaReused"], 0);
  EXPECT_EQ(res["url"], env.p.URL() + "/video-editor");
  EXPECT_EQ(res["exportWarnings"],
            Value::array({"the web editor has no ducking — the music bed exports at a flat reduced volume "
                          "(carried as vuroMix); render with the CLI for the ducked mix"}));
  // Keys in alphabetical order, as the print form writes a map.
  EXPECT_LT(r.out.find("\"album\""), r.out.find("\"exportWarnings\""));
  EXPECT_LT(r.out.find("\"mediaUploaded\""), r.out.find("\"projectId\""));

  // The talk is the main video and an insert: one upload.
  EXPECT_EQ(env.UploadedNames(), (std::vector<std::string>{"bed.wav", "photo.png", "talk.mp4"}));
  EXPECT_EQ(count(r.err, "[vux] uploading talk.mp4..."), 1u) << r.err;
  EXPECT_NE(r.err.find("[vux] probing media..."), std::string::npos);
  EXPECT_NE(r.err.find("[vux] warning: the web editor has no ducking"), std::string::npos);
  // The content key went along with the upload.
  for (const auto& u : env.p.Storage().Uploads()) {
    if (vux::base::filepath::Base(u.filePath) != "talk.mp4") continue;
    EXPECT_NE(u.completion.dump().find(vux::contenthash::PreKey(fixture().talk)), std::string::npos)
        << u.completion.dump();
  }

  // The document: created once under the name, every item at a library URL.
  std::vector<Value> projects = env.Projects();
  ASSERT_EQ(projects.size(), 1u);
  const Value& body = projects[0];
  EXPECT_EQ(body["name"], "final.edit");
  const Value& doc = body["project_data"];
  EXPECT_EQ(doc["name"], "final.edit");
  EXPECT_EQ(doc["project"]["name"], "final.edit");
  EXPECT_EQ(doc["project"]["resolution"]["width"], 320);
  EXPECT_EQ(doc["project"]["resolution"]["height"], 180);
  std::vector<std::string> urls;
  collectURLs(doc, urls);
  EXPECT_EQ(urls.size(), 5u);  // two cuts, the insert, the still, the music
  std::set<std::string> distinct(urls.begin(), urls.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (const std::string& u : urls) EXPECT_TRUE(u.rfind(env.p.URL() + "/media/", 0) == 0) << u;
  EXPECT_EQ(body.dump().find(fixture().dir.path()), std::string::npos) << "a local path reached the document";
  EXPECT_TRUE(RE2::FullMatch(doc["id"].get<std::string>(),
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_TRUE(RE2::FullMatch(doc["createdAt"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));

  // The album was made by that name.
  EXPECT_EQ(env.p.RequestsTo("POST", "/api/albums").size(), 1u);
}

TEST(MediaEditExport, ReusesWhatTheLibraryHolds) {
  struct Case {
    const char* name;
    bool checkFails;
    int64_t reused, uploaded;
  };
  for (const Case& c : std::vector<Case>{{"known talk", false, 1, 2}, {"library check fails", true, 0, 3}}) {
    SCOPED_TRACE(c.name);
    Env env;
    env.known[vux::contenthash::PreKey(fixture().talk)] = "med-lib";
    env.checkFails = c.checkFails;
    env.p.AddMedia(FakeMedia{.id = "med-lib", .albumId = "alb-1", .fileName = "talk.mp4", .mediaType = "video"});
    BlackBoxResult r = env.Export({"--album", "Trip", "--project-name", "Reel"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Value res = parse(r.out);
    EXPECT_EQ(res["album"], "Trip");
    EXPECT_EQ(res["projectName"], "Reel");
    EXPECT_EQ(res["mediaReused"], c.reused);
    EXPECT_EQ(res["mediaUploaded"], c.uploaded);
    const bool reused = c.reused > 0;
    EXPECT_EQ(r.err.find("[vux] talk.mp4 already in the library — reusing it") != std::string::npos, reused)
        << r.err;
    std::vector<std::string> names = env.UploadedNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "talk.mp4"), reused ? 0 : 1);
    std::vector<std::string> urls;
    collectURLs(env.Projects().at(0)["project_data"], urls);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), env.p.URL() + "/media/med-lib"), reused ? 3 : 0);
  }
}

TEST(MediaEditExport, ATakenNameIsRetriedOnceUnderADatedName) {
  Env env;
  env.takenNames.insert("final.edit");
  BlackBoxResult r = env.Export({"--album", "Trip"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value res = parse(r.out);
  const std::string name = res["projectName"].get<std::string>();
  EXPECT_TRUE(RE2::FullMatch(name, R"(final\.edit \d{4}-\d\d-\d\d \d\d:\d\d)")) << name;
  EXPECT_NE(r.err.find("[vux] project name \"final.edit\" taken — retrying as \"" + name + "\""), std::string::npos)
      << r.err;
  std::vector<Value> projects = env.Projects();
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[1]["name"], name);
  EXPECT_EQ(projects[1]["project_data"]["name"], name);
  EXPECT_EQ(projects[1]["project_data"]["project"]["name"], name);

  // Taken twice: one retry only, and the refusal is the command's error.
  Env twice;
  twice.takenNames.insert("final.edit");
  twice.takenNames.insert(name);
  BlackBoxResult r2 = twice.Export({"--album", "Trip"});
  if (r2.exit_code == 0) GTEST_SKIP() << "the minute changed between the runs";
  EXPECT_EQ(r2.exit_code, 3) << r2.err;
  EXPECT_EQ(twice.Projects().size(), 2u);
  EXPECT_TRUE(r2.out.empty());
}

TEST(MediaEditExport, RefusesBadAlbumFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of the envelope's error
    bool probed;
  };
  const std::vector<Case> cases = {
      {{"--album", "Trip", "--new-album", "X"}, "--album and --new-album are mutually exclusive", false},
      {{"--new-album", "   "}, "--new-album requires a non-empty name", true},
      {{}, "uploads require --album <id|name> or --new-album <name>.\nYour albums:\n", true},
      {{"--album", "Nope"}, "no album named \"Nope\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Env env;
    BlackBoxResult r = env.Export(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(envelope(r)["error"].get<std::string>().rfind(c.error, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("[vux] probing media...") != std::string::npos, c.probed) << r.err;
    EXPECT_TRUE(env.p.Storage().Uploads().empty());
    EXPECT_TRUE(env.Projects().empty());
  }
}

TEST(MediaEditExport, ArgumentsAndBaseURL) {
  Env env;
  BlackBoxResult none = env.box.Run({"media", "edit", "export"});
  EXPECT_NE(none.exit_code, 0);
  EXPECT_EQ(envelope(none)["error"], "accepts 1 arg(s), received 0");

  // A base URL with a trailing slash still gives one slash before the page.
  BlackBoxResult r = env.box.Run({"media", "edit", "export", fixture().script, "--album", "trip", "--base-url",
                                  env.p.URL() + "/"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(parse(r.out)["url"], env.p.URL() + "/video-editor");
}

}  // namespace

namespace {

// A script of stills alone has no video to take the canvas from: it takes its
// first still's size, as its render does, so that nothing of the document is
// divided by a zero canvas.
TEST(MediaEditExport, AScriptOfStillsTakesTheFirstStillsSize) {
  Env env;
  const std::string script = fixture().dir.Join("stills.vuro");
  vux::base::WriteFile(script,
                       "still \"photo.png\" for 1.5 motion=zoom\n"
                       "still \"photo.png\" for 1\n"
                       "overlay \"photo.png\" pos=top-right scale=0.2 opacity=0.5\n",
                       0644);
  BlackBoxResult r = env.box.Run({"media", "edit", "export", script, "--album", "Trip"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(parse(r.out)["projectName"], "stills");
  std::vector<Value> projects = env.Projects();
  ASSERT_EQ(projects.size(), 1u);
  const Value& doc = projects[0]["project_data"];
  EXPECT_EQ(doc["project"]["resolution"]["width"], 320);
  EXPECT_EQ(doc["project"]["resolution"]["height"], 180);
  const Value& overlay = doc["tracks"][0]["items"][0];
  EXPECT_EQ(overlay["x"], 85.0);  // centre of a 64 px wide box 16 px from the right edge
  EXPECT_EQ(overlay["durationInFrames"], 75);
}

}  // namespace
