// Project documents of real edits: scripts over media made with ffmpeg,
// probed by the program's own prober, planned by the planner and exported,
// against golden files.
//
// When the export changes on purpose, regenerate the files with
//   VUX_UPDATE_GOLDEN=1 ctest --test-dir <build> -R webexport
// and review the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/signals.h"
#include "highlight/highlight.h"
#include "support/media.h"
#include "vuro/script.h"
#include "webexport/helpers.h"

namespace vux::vuro {
namespace {

namespace media = testsupport::media;
using namespace webtest;

// The media of every script, made once for the binary.
struct Media {
  base::TempDir dir{"vux-webexport-*"};
  Media() {
    media::Video(dir.path(), media::VideoSpec{.seconds = 4}, "talk.mp4");
    media::Video(dir.path(), media::VideoSpec{.seconds = 2, .width = 180, .height = 320, .audio = false}, "b.mp4");
    media::Image(dir.path(), "photo.png", 320, 180);
    media::Image(dir.path(), "logo.png", 100, 40);
    media::Tone(dir.path(), 2, 220, "bed.wav");
  }
};

const Media& fixture() {
  static Media m;
  return m;
}

std::string goldenPath(const std::string& name) {
  const char* src = std::getenv("VUX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/webexport/golden/" + name + ".json";
}

// The script planned as the edit export plans it (the source's own size,
// or w x h for a script of stills, the planner's fit and rate) and
// exported; document and warnings in the print form.
std::string exported(const std::string& script, const std::optional<Transcript>& transcript = std::nullopt,
                     int64_t w = 0, int64_t h = 0) {
  Doc doc = ParseText(script, "edit.vuro");
  highlight::ResolveEditDocPaths(doc, fixture().dir.path());
  const ProbeMap probes = highlight::ProbeEditSources(base::RootContext(), media::FFmpeg(), doc);
  const Plan plan = Normalize(doc, probes, w, h, "", 0);
  WebExportOpts opts = options(std::make_shared<Recorder>(), "Golden");
  opts.Transcript = transcript;
  WebProject r = BuildProject(plan, opts);
  json::Value out = json::Value::object();
  out["document"] = std::move(r.Document);
  out["warnings"] = r.Warnings;
  return json::Pretty(out);
}

void checkGolden(const std::string& name, const std::string& got) {
  if (const char* v = std::getenv("VUX_UPDATE_GOLDEN"); v && std::string(v) == "1")
    base::WriteFile(goldenPath(name), got, 0644);
  EXPECT_EQ(got, base::ReadFile(goldenPath(name))) << name;
}

TEST(GoldenProject, CutsTransitionTitleGradeMusicChapters) {
  checkGolden("cuts", exported("source \"talk.mp4\"\n"
                               "cut 0 1.5\n"
                               "cut 2 3.5\n"
                               "transition xfade 0.5\n"
                               "text \"Hello\" at 0.2 for 1 pos=top size=48 color=white\n"
                               "grade contrast=1.1 saturation=1.25 gamma=1.1\n"
                               "music \"bed.wav\" style=podcast\n"
                               "fade in 0.5\n"
                               "chapter \"Intro\" at 0\n"
                               "chapter \"Part two\" at 1.8\n"));
}

TEST(GoldenProject, StillsOverlayCards) {
  checkGolden("stills", exported("still \"photo.png\" for 2 motion=zoom\n"
                                 "still \"photo.png\" for 1.5 motion=pan\n"
                                 "transition push 0.4\n"
                                 "overlay \"logo.png\" pos=top-right scale=0.2 opacity=0.8\n"
                                 "card callout \"10\" at 0.5 for 1.5 sub=\"swipes\"\n"
                                 "brand accent=red font=\"Inter\"\n",
                                 std::nullopt, 320, 180));
}

TEST(GoldenProject, CaptionsFromATranscript) {
  Transcript t;
  t.Segments = {TranscriptSegment{0.2, 1.0, "S1", "hello there", {WordTiming{0.2, 0.6, "hello"},
                                                                   WordTiming{0.6, 1.0, "there"}}},
                TranscriptSegment{1.2, 1.9, "S1", "dropped by the cut", {}},
                TranscriptSegment{2.6, 3.2, "S2", "again", {}}};
  checkGolden("captions", exported("source \"talk.mp4\"\n"
                                   "cut 0 1\n"
                                   "cut 2.5 4\n"
                                   "captions style=bold size=72 case=upper\n"
                                   "caption \"Line\" at 0.5 for 1\n",
                                   t));
}

TEST(GoldenProject, InsertsSpeakersSplit) {
  checkGolden("inserts", exported("source \"talk.mp4\"\n"
                                  "cut 0 3 frame=split\n"
                                  "cut 3.2 4\n"
                                  "insert \"b.mp4\" at 0.5 for 1 mode=swap pos=bottom-left scale=0.3 shape=circle\n"
                                  "insert \"photo.png\" at 2 for 0.5 mode=pip pos=top-left scale=0.25 shape=rect\n"
                                  "insert \"b.mp4\" at 2.8 for 0.5 from=0.5 mode=cutaway\n"
                                  "speaker \"S1\" name=\"Ana\"\n"));
}

}  // namespace
}  // namespace vux::vuro
