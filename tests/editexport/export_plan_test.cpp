// The plan export in process, against the fake platform: what it reports,
// and how its failures read.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/signals.h"
#include "base/json.h"
#include "client/client.h"
#include "contenthash/contenthash.h"
#include "highlight/publish/project_export.h"
#include "support/errors.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "upload/upload.h"

namespace {

using vux::json::Value;
using vux::testsupport::FakeParams;
using vux::testsupport::FakePlatform;
using vux::testsupport::RecordedRequest;
using vux::testsupport::Reply;
using vux::testsupport::StorageFault;
using vux::testsupport::StoragePut;
namespace vuro = vux::vuro;

// Exports a plan as a web project through a client pointed at a fake server, then checks the
// returned JSON, the progress lines and the error texts. A test builds a PlanEnv, whose Plan
// writes small files to a temporary directory and whose Export passes the plan to the code under
// test. The server's check for backed-up media answers from known, and its project route counts
// calls in projects; both hold mu while they touch that state. Entries in known and storage faults
// must be in place before Export runs.
struct PlanEnv {
  FakePlatform p;
  // Built from p.URL(), so p has to stay declared above it: members are initialised in declaration
  // order.
  vux::client::Client c{p.URL(), FakePlatform::kPAT};
  vux::base::TempDir dir{"vux-exportplan-*"};
  std::mutex mu;
  std::map<std::string, std::string> known;  // content key → media id
  std::vector<std::string> lines;
  int projects = 0;

  PlanEnv() {
    vux::upload::Tuning().WaitUnit = std::chrono::milliseconds(1);
    p.Route("POST", "/api/images/check-backed-up", [this](const RecordedRequest& r, const FakeParams&) {
      std::lock_guard<std::mutex> lk(mu);
      return Reply::JSON(200, vux::testsupport::CheckBackedUpReply(r.body, known));
    });
    p.Route("POST", "/api/video-editor/projects", [this](const RecordedRequest& r, const FakeParams&) {
      std::lock_guard<std::mutex> lk(mu);
      // Counted so that a failing export can be shown to have stopped before it created a project.
      ++projects;
      Value out = {{"id", "proj-1"}, {"name", vux::json::Parse(r.body)["name"]}, {"version", 1}};
      return Reply::JSON(201, out.dump());
    });
  }

  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = dir.Join(name);
    vux::base::WriteFile(path, bytes, 0644);
    return path;
  }

  // One segment of a "video" file, and a music bed when asked.
  vuro::Plan Plan(bool music) {
    vuro::Plan plan;
    plan.W = 320;
    plan.H = 180;
    plan.FPS = 25;
    vuro::MediaProbe v;
    v.Duration = 2;
    v.W = 320;
    v.H = 180;
    // The file is just 4000 letters, not playable video, so the probe values are filled in by
    // hand. The music file uses another letter and length, which keeps the two contents distinct.
    plan.Sources.push_back({File("a.mp4", std::string(4000, 'a')), vuro::RoleMain, v});
    vuro::Segment seg;
    seg.Out = 2;
    plan.Segments.push_back(seg);
    if (music) {
      plan.Sources.push_back({File("b.wav", std::string(3000, 'b')), vuro::RoleMusic, v});
      plan.Music = vuro::MusicBed{};
      // Index of b.wav in Sources: a.mp4 was pushed first and is 0. Pushing another source before
      // the music would make this point at the wrong file.
      plan.Music->SourceIdx = 1;
    }
    return plan;
  }

  Value Export(const vuro::Plan& plan, const std::string& name, const std::string& album = "") {
    return vux::highlight::ExportPlanAsProjectWith(
        vux::base::RootContext(), c, plan, name, album, [this](const std::string& l) { lines.push_back(l); },
        std::nullopt, "");
  }
};

TEST(ExportPlanAsProject, ResultWithoutWarningsHasNoWarningsKey) {
  PlanEnv env;
  Value res = env.Export(env.Plan(false), "Edit");
  EXPECT_EQ(res["projectId"], "proj-1");
  EXPECT_EQ(res["projectName"], "Edit");
  EXPECT_EQ(res["mediaUploaded"], 1);
  EXPECT_EQ(res["mediaReused"], 0);
  EXPECT_FALSE(res.contains("exportWarnings"));
  // Compares the whole list, so one extra progress line fails the test too.
  EXPECT_EQ(env.lines, std::vector<std::string>{"[vux] uploading a.mp4..."});
}

// Prop atlases are no sources of the plan, yet the document points at them:
// they are uploaded like the sources, each file once.
TEST(ExportPlanAsProject, PropAtlasesAreUploadedToo) {
  PlanEnv env;
  vuro::Plan plan = env.Plan(false);
  vuro::SceneProp star;
  star.ID = "star";
  star.Path = vux::testsupport::media::Image(env.dir.path(), "star.png", 64, 64);
  star.Action = "hold";
  star.Frames = 25;
  // The same atlas twice: one video plus one distinct image gives the 2 uploads expected below,
  // not 3.
  plan.Segments[0].Props = {star, star};
  env.p.AddAlbum(vux::json::Parse(R"({"id":"alb-1","name":"Trip"})"));
  Value res = env.Export(plan, "Edit", "alb-1");
  EXPECT_EQ(res["mediaUploaded"], 2);
  EXPECT_EQ(env.p.Storage().Uploads().size(), 2u);
  EXPECT_EQ(res["exportWarnings"],
            Value::array({"video overlays preserved as metadata; use rendered MP4 for faithful playback"}));
}

TEST(ExportPlanAsProject, AnEmptyNameFailsTheBuildAfterTheSources) {
  PlanEnv env;
  vuro::Plan plan = env.Plan(true);
  EXPECT_EQ(vux::testsupport::ErrorOf([&] { env.Export(plan, ""); }),
            "internal: WebExportOpts requires ProjectName, URLFor, Now, and NewID");
  // The plan has a video and a music file, and both have reached storage by the time the name is
  // rejected; only the project request is never sent.
  EXPECT_EQ(env.p.Storage().Uploads().size(), 2u);
  EXPECT_EQ(env.projects, 0);
}

TEST(ExportPlanAsProject, FailuresNameTheSource) {
  {
    SCOPED_TRACE("the storage refuses every PUT");
    PlanEnv env;
    env.p.Storage().SetFault([](const StoragePut&) { return StorageFault{.status = 403}; });
    vuro::Plan plan = env.Plan(false);
    const std::string err = vux::testsupport::ErrorOf([&] { env.Export(plan, "Edit"); });
    // rfind with position 0 can match only at the start, so this is a prefix test. The next check
    // requires some cause after the prefix.
    EXPECT_EQ(err.rfind("uploading \"" + plan.Sources[0].Path + "\": ", 0), 0u) << err;
    EXPECT_GT(err.size(), ("uploading \"" + plan.Sources[0].Path + "\": ").size());
    EXPECT_EQ(env.projects, 0);
  }
  {
    SCOPED_TRACE("the library names an item it cannot show");
    PlanEnv env;
    vuro::Plan plan = env.Plan(false);
    // Plan has to run first, because it writes the file whose key is computed here. The check then
    // reports the content as stored under an id for which the server has no item, and reading its
    // details gives the 404.
    env.known[vux::contenthash::PreKey(plan.Sources[0].Path)] = "ghost";
    const std::string err = vux::testsupport::ErrorOf([&] { env.Export(plan, "Edit"); });
    EXPECT_EQ(err.rfind("reading media details for \"" + plan.Sources[0].Path + "\": HTTP 404", 0), 0u) << err;
    // The reuse line is reported before the details are read, so it appears even though the export
    // fails, and there is no fall back to uploading.
    EXPECT_EQ(env.lines, std::vector<std::string>{"[vux] a.mp4 already in the library — reusing it"});
    EXPECT_TRUE(env.p.Storage().Uploads().empty());
  }
}

}  // namespace
