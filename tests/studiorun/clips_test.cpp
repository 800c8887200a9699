// The clip tasks of a studio server built in this process, with real ffmpeg
// renders measured by ffprobe: new clips, re-renders into kept versions (at
// most six, numbers never reused), restore, subtitles cut from the stored
// transcript, the confinement of the files a script names, new clip indexes
// taken at once, and library downloads (reuse, names, refusals, two at once).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "brandfonts/brandfonts.h"
#include "client/client.h"
#include "studiorun/studio_env.h"
#include "studiosvc/runs.h"
#include "support/env_guard.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "vuro/script.h"

namespace vux::studiosvc {
namespace {

namespace fp = base::filepath;
using json::Value;
using studiorun::ffprobe;

// Resolves symbolic links, so paths built from the result compare equal to paths the server has
// resolved itself. When realpath fails, for instance because the path does not exist, the input
// comes back unchanged. The buffer is allocated by realpath and has to be freed here.
std::string real(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  free(r);
  return out;
}

// One server, one fake platform and one finished job per test, all inside a private temporary
// folder. Member order matters: members are destroyed in reverse, so the job and the server go
// before the platform, the environment is put back after them, and the folder goes last. The raw
// pointer s points into srv and is valid only as long as srv is.
struct Env {
  base::TempDir tmp{"vux-studioclips-*"};
  testsupport::EnvGuard env;
  testsupport::FakePlatform plat;
  std::unique_ptr<Server> srv;
  State* s = nullptr;
  std::string root, outside, video;
  std::shared_ptr<Job> job;
  Context ctx = Context::Background();

  Env() {
    // The environment has to be set before Server::New below, because the server reads it while
    // starting.
    env.Set("HOME", tmp.Join("home"));
    // The server sweeps its temporary folder at start: a private one.
    env.Set("TMPDIR", tmp.Join("tmp"));
    base::MkdirAll(tmp.Join("tmp"), 0700);
    // The videos live under the HOME set above, while the other folder is a sibling of that home.
    // The confinement tests depend on this split: files under root are accepted, files under
    // outside are refused.
    root = real(tmp.path()) + "/home/Movies";
    outside = real(tmp.path()) + "/elsewhere";
    base::MkdirAll(root, 0755);
    base::MkdirAll(outside, 0755);
    testsupport::media::VideoSpec spec;
    // Four seconds leave room for the longest cut used in these tests, 0.5 to 2.5, and for pieces
    // taken around second 2.
    spec.seconds = 4;
    video = testsupport::media::Video(root, spec, "talk.mp4");
    Options o;
    o.Client = std::make_shared<client::Client>(plat.URL(), testsupport::FakePlatform::kPAT);
    o.OwnUserID = "u-own";
    o.FFmpeg = testsupport::media::FFmpeg();
    o.BaseDir = tmp.Join("studio");
    srv = Server::New(o);
    s = &srv->state();
    JobRequest req;
    req.SourcePath = video;
    req.Aspect = "source";
    job = s->jobs->create("talk", false, req);
    // A job that is still running refuses new clips and restores, so it is marked done before a
    // test uses it.
    job->mutate("", [](Job& j) { j.State = kDone; });
  }
  std::string File(const std::string& name) const { return fp::Join(job->Dir, name); }
  void Script(int idx, const std::string& body) {
    base::WriteFile(File(clipStem(idx) + ".vuro"), "source \"" + video + "\"\n" + body, 0600);
  }
  // Returns a copy taken under the job's lock, so a test can look at it while the job changes. An
  // index past the end throws out of at().
  ClipManifestEntry Clip(int idx) {
    std::lock_guard<std::mutex> lk(job->mu);
    return job->Clips.at(idx);
  }
  std::string Message() {
    std::lock_guard<std::mutex> lk(job->mu);
    return job->Message;
  }
  // A new clip at the end, rendered from the script.
  int NewClip(const std::string& body) {
    ClipManifestEntry e;
    e.Title = "Trimmed video";
    // The callback receives the index that was just assigned and writes the script for it, so the
    // script is on disk before the render on the next line reads it.
    ClipManifestEntry added = addNewClip(*job, e, [&](int c) { Script(c, body); });
    runRenderNewClip(*s, ctx, job, added.Index);
    return added.Index;
  }
};

// Lists version numbers in stored order, and gives an empty list when the clip has no versions at
// all. value_or returns a temporary vector by value, which the range-for keeps alive for the whole
// loop.
std::vector<int> numbers(const ClipManifestEntry& c) {
  std::vector<int> out;
  for (const ClipVersion& v : c.Versions.value_or(std::vector<ClipVersion>{})) out.push_back(v.Version);
  return out;
}

// Checks the real file, not what the manifest says about it. The fixtures run at 25 frames a
// second, so 0.08 seconds is two frames, the same slack as the frame count has. For 1.5 seconds,
// 37.5 frames are expected and 36 to 39 pass.
void expectMedia(const std::string& path, double seconds) {
  studiorun::Measured m = ffprobe(path);
  EXPECT_NEAR(m.duration, seconds, 0.08) << path;
  EXPECT_NEAR(m.frames, seconds * 25, 2) << path;
  EXPECT_EQ(m.width, 320);
  EXPECT_EQ(m.height, 180);
}

// Follows one clip through its first render, seven re-renders, two restores and one more
// re-render, then through the refusals. Each stage starts from the files and version list the
// previous one left, so the order of the blocks cannot change.
TEST(StudioClips, VersionsAreKeptNumberedAndRestored) {
  Env e;
  const int p = e.NewClip("cut 0 1\n");
  ASSERT_EQ(p, 0);
  ClipManifestEntry c = e.Clip(0);
  EXPECT_EQ(c.State, "ready");
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(numbers(c), std::vector<int>{1});
  EXPECT_EQ(c.Title, "Trimmed video");
  EXPECT_NEAR(c.DurationSec, 1, 1e-6);
  EXPECT_EQ(c.FileSizeBytes, base::Stat(e.File("clip-01.mp4")).size);
  expectMedia(e.File("clip-01.mp4"), 1);

  // Seven re-renders, each of another length: versions 2 to 8.
  auto length = [](int version) { return 0.4 + 0.2 * version; };
  for (int v = 2; v <= 8; ++v) {
    e.Script(0, fmt::format("cut 0.5 {}\n", 0.5 + length(v)));
    // Puts the clip in the rendering state first, so the "ready" checked below must have been set
    // by runRerender and cannot be left over from the round before.
    e.job->mutate("", [](Job& j) { j.Clips[0].State = kRendering; });
    runRerender(*e.s, e.ctx, e.job, 0);
    ASSERT_EQ(e.Clip(0).State, "ready") << e.Message();
    ASSERT_EQ(e.Clip(0).Version, v);
    if (v == 4) {
      // Three re-renders: versions 1 to 4, only the newest on the plain URL.
      c = e.Clip(0);
      EXPECT_EQ(numbers(c), (std::vector<int>{1, 2, 3, 4}));
      for (const ClipVersion& kv : *c.Versions)
        EXPECT_EQ(kv.MediaURL, kv.Version == 4 ? fmt::format("/jobs/{}/clips/0/media", e.job->ID)
                                               : fmt::format("/jobs/{}/clips/0/media?version={}", e.job->ID,
                                                             kv.Version));
    }
  }
  c = e.Clip(0);
  // Eight versions were made, so the two oldest have left both the list and the disk. The
  // temporary name clip-01.new.mp4 must be gone too, once its render has become the current file.
  EXPECT_EQ(numbers(c), (std::vector<int>{3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(base::Exists(e.File("clip-01.v1.mp4")));
  EXPECT_FALSE(base::Exists(e.File("clip-01.v2.mp4")));
  EXPECT_FALSE(base::Exists(e.File("clip-01.new.mp4")));
  for (const ClipVersion& kv : *c.Versions) {
    EXPECT_NEAR(kv.DurationSec, length(kv.Version), 1e-6);
    EXPECT_NEAR(kv.StartSec, 0.5, 1e-9);
    // The current version is stored under the plain clip name and the older ones under their
    // numbered archive names, so the file to measure depends on which version is current.
    const std::string file = kv.Version == 8 ? e.File("clip-01.mp4") : e.File(clipVersionFile("clip-01", kv.Version));
    EXPECT_EQ(kv.FileSizeBytes, base::Stat(file).size);
    expectMedia(file, length(kv.Version));
  }
  EXPECT_NEAR(c.DurationSec, length(8), 1e-6);

  // Restore version 4: version 8 is archived, 4 becomes the current file.
  ClipManifestEntry r = restoreClipVersion(*e.job, 0, 4);
  EXPECT_EQ(r.Version, 4);
  EXPECT_NEAR(r.DurationSec, length(4), 1e-6);
  expectMedia(e.File("clip-01.mp4"), length(4));
  expectMedia(e.File("clip-01.v8.mp4"), length(8));
  // A restore moves the archive into place and does not copy it. A version thus has a single file,
  // either the plain one or the numbered one.
  EXPECT_FALSE(base::Exists(e.File("clip-01.v4.mp4")));
  for (const ClipVersion& kv : *r.Versions) {
    if (kv.Version == 4) {
      EXPECT_EQ(kv.MediaURL, fmt::format("/jobs/{}/clips/0/media", e.job->ID));
    }
    if (kv.Version == 8) {
      EXPECT_EQ(kv.MediaURL, fmt::format("/jobs/{}/clips/0/media?version=8", e.job->ID));
    }
  }
  // The restore must also reach the project file on disk, not just the job in memory.
  Value stored = json::Parse(base::ReadFile(e.File("project.json")));
  EXPECT_EQ(stored["clips"][0]["version"], 4);

  // Restoring the current version changes nothing, not even a file's time.
  const auto before = base::Stat(e.File("clip-01.mp4")).mtime;
  r = restoreClipVersion(*e.job, 0, 4);
  EXPECT_EQ(r.Version, 4);
  EXPECT_EQ(base::Stat(e.File("clip-01.mp4")).mtime, before);

  // The next re-render is numbered 9: no number comes back.
  e.Script(0, "cut 0 1\n");
  runRerender(*e.s, e.ctx, e.job, 0);
  c = e.Clip(0);
  EXPECT_EQ(c.Version, 9);
  EXPECT_EQ(numbers(c), (std::vector<int>{4, 5, 6, 7, 8, 9}));
  expectMedia(e.File("clip-01.v4.mp4"), length(4));
  EXPECT_FALSE(base::Exists(e.File("clip-01.v3.mp4")));

  // Refusals.
  base::Remove(e.File("clip-01.v5.mp4"));
  struct Case {
    std::string name;
    std::function<void()> setup;
    int clip, version;
    std::string error;
  } cases[] = {
      {"unknown version", [] {}, 0, 42, "no such version"},
      {"archive gone", [] {}, 0, 5, "version 5 is no longer available"},
      {"no such clip", [] {}, 3, 4, "clip not found"},
      {"clip rendering", [&] { e.job->mutate("", [](Job& j) { j.Clips[0].State = kRendering; }); }, 0, 4,
       "the clip is re-rendering \xE2\x80\x94 try again in a moment"},
      {"job running", [&] { e.job->mutate("", [](Job& j) { j.State = kRendering; }); }, 0, 4,
       "the job is still running"},
  };
  // The setups are never undone, so the order of the cases counts. In the last one the clip is
  // still marked as rendering from the case before, and the expected message is the one about the
  // job: the job's state is checked ahead of the clip's.
  for (const Case& k : cases) {
    k.setup();
    try {
      restoreClipVersion(*e.job, k.clip, k.version);
      ADD_FAILURE() << k.name;
    } catch (const std::exception& ex) {
      EXPECT_EQ(std::string(ex.what()), k.error) << k.name;
    }
  }
  // After all the refusals the plain file is still version 9, the one-second render.
  expectMedia(e.File("clip-01.mp4"), 1);
}

// A re-render that fails must leave the current file, its number and the version list as they
// were. The second half covers clips that fail on their first render, where there is no earlier
// version to fall back on.
TEST(StudioClips, FailedRendersKeepTheCurrentVersion) {
  Env e;
  e.NewClip("cut 0 1\n");
  const std::string before = base::ReadFile(e.File("clip-01.mp4"));
  struct Case {
    std::string name, script, message;
  } cases[] = {
      {"no cut", "fade in 0.3\n", "clip 1 re-render failed: the .vuro has no cut line"},
      {"insert outside", "cut 0 1\ninsert \"" + e.outside + "/x.mp4\" at 0.2 for 0.5\n",
       "clip 1 re-render failed: clip-01.vuro:3: \"" + e.outside + "/x.mp4\" is outside the allowed folders"},
      {"other source", "cut 0 1\n", ""},
  };
  // A failed clip is not reset between cases, so each round after the first also shows that a clip
  // in the failed state can be tried again.
  for (const Case& k : cases) {
    if (k.name == "other source") {
      // This video lies inside the allowed folder, so its location is no reason to refuse it. What
      // remains is the rule that a clip's source stays the job's own video. The message is checked
      // after the loop, since this is the last case.
      const std::string other = testsupport::media::Video(e.root, {}, "other.mp4");
      base::WriteFile(e.File("clip-01.vuro"), "source \"" + other + "\"\ncut 0 1\n", 0600);
    } else {
      e.Script(0, k.script);
    }
    // The file really exists, so its absence cannot be what makes the render fail.
    if (k.name == "insert outside") base::WriteFile(e.outside + "/x.mp4", "x", 0644);
    runRerender(*e.s, e.ctx, e.job, 0);
    ClipManifestEntry c = e.Clip(0);
    EXPECT_EQ(c.State, "failed") << k.name;
    EXPECT_EQ(c.Version, 1) << k.name;
    EXPECT_EQ(numbers(c), std::vector<int>{1}) << k.name;
    if (!k.message.empty()) {
      EXPECT_EQ(e.Message(), k.message) << k.name;
    }
    EXPECT_EQ(base::ReadFile(e.File("clip-01.mp4")), before) << k.name;
    EXPECT_FALSE(base::Exists(e.File("clip-01.new.mp4"))) << k.name;
  }
  EXPECT_EQ(e.Message(), "clip 1 re-render failed: clip-01.vuro:1: source must remain the job's own video (talk.mp4)");

  // A new clip that cannot be built leaves the list.
  ClipManifestEntry added = addNewClip(*e.job, {}, [&](int c) { e.Script(c, "fade in 0.3\n"); });
  EXPECT_EQ(added.Index, 1);
  EXPECT_EQ(added.State, "rendering");
  EXPECT_EQ(added.MediaURL, fmt::format("/jobs/{}/clips/1/media", e.job->ID));
  runRenderNewClip(*e.s, e.ctx, e.job, 1);
  EXPECT_EQ(e.job->wire()["clips"].size(), 1u);
  EXPECT_EQ(e.Message(), "could not build the trimmed clip: the .vuro has no cut line");

  // One that fails while a later new clip waits keeps its place, marked
  // failed, so the later clip's position still names its own files.
  ClipManifestEntry bad = addNewClip(*e.job, {}, [&](int c) { e.Script(c, "fade in 0.3\n"); });
  ClipManifestEntry good = addNewClip(*e.job, {}, [&](int c) { e.Script(c, "cut 1 2.5\n"); });
  ASSERT_EQ(bad.Index, 1);
  ASSERT_EQ(good.Index, 2);
  runRenderNewClip(*e.s, e.ctx, e.job, 1);
  runRenderNewClip(*e.s, e.ctx, e.job, 2);
  Value clips = e.job->wire()["clips"];
  ASSERT_EQ(clips.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(clips[i]["index"], i);
  EXPECT_EQ(e.Clip(1).State, "failed");
  EXPECT_EQ(e.Clip(2).State, "ready");
  EXPECT_EQ(e.Clip(2).MediaURL, fmt::format("/jobs/{}/clips/2/media", e.job->ID));
  expectMedia(e.File("clip-03.mp4"), 1.5);
  EXPECT_FALSE(base::Exists(e.File("clip-02.mp4")));
  // The stored project reads back the same.
  EXPECT_EQ(json::Parse(base::ReadFile(e.File("project.json")))["clips"][1]["state"], "failed");
}

TEST(StudioClips, SubtitlesAreCutFromTheStoredTranscript) {
  Env e;
  // Without a stored transcript: no captions and the subtitle file is left alone.
  e.NewClip("cut 0 1\ncut 2 3\ntransition xfade 0.5\n");
  EXPECT_FALSE(base::Exists(e.File("clip-01.srt")));
  // A marker text in place of real subtitles: if the re-render wrote or emptied the file, the
  // comparison below would show it.
  base::WriteFile(e.File("clip-01.srt"), "kept", 0600);
  runRerender(*e.s, e.ctx, e.job, 0);
  EXPECT_EQ(base::ReadFile(e.File("clip-01.srt")), "kept");
  // Two one-second pieces that overlap by 0.5 seconds make 1 + 1 - 0.5 = 1.5 seconds.
  expectMedia(e.File("clip-01.mp4"), 1.5);

  // With one: the second piece's words move by the piece before it less the
  // 0.5-second overlap of the first non-cut transition.
  base::WriteFile(e.File("transcript.json"),
                  R"({"segments":[{"start_s":0.2,"end_s":0.8,"text":"alpha"},{"start_s":2.2,"end_s":2.8,"text":"beta"}]})",
                  0600);
  // The script is the same as before, so the stored transcript is the only thing that can bring in
  // the subtitles.
  e.Script(0, "cut 0 1\ncut 2 3\ntransition xfade 0.5\n");
  runRerender(*e.s, e.ctx, e.job, 0);
  ASSERT_EQ(e.Clip(0).State, "ready") << e.Message();
  const std::string srt = base::ReadFile(e.File("clip-01.srt"));
  EXPECT_NE(srt.find("00:00:00,200 --> 00:00:00,800\nalpha"), std::string::npos) << srt;
  // Transcript times count from the start of the source video. "beta" begins at 2.2, which is 0.2
  // into the piece cut from second 2. That piece starts at 1 - 0.5 = 0.5 in the clip, so the words
  // run from 0.7 to 1.3.
  EXPECT_NE(srt.find("00:00:00,700 --> 00:00:01,300\nbeta"), std::string::npos) << srt;
  EXPECT_EQ(base::Stat(e.File("clip-01.srt")).perm(), 0600u);
}

// Calls validateClipDoc directly, with no render, on scripts that name files inside and outside
// the allowed folders. Besides refusing, the function replaces the paths in the document with
// resolved ones, which is why it is given a document it can change.
TEST(StudioClips, ScriptFilesAreConfined) {
  Env e;
  const std::string inside = testsupport::media::Image(e.root, "logo.png", 32, 18);
  const std::string music = testsupport::media::Tone(e.root, 1, 440, "bed.wav");
  const std::string far = testsupport::media::Image(e.outside, "far.png", 32, 18);
  const std::string farVideo = testsupport::media::Video(e.outside, {}, "far.mp4");
  // The link itself sits in the allowed folder but its target does not, so a check on the written
  // path alone would let it through. The expected error names the link as the script wrote it, not
  // the target.
  symlink(far.c_str(), (e.root + "/link.png").c_str());
  auto q = [](const std::string& p) { return "\"" + p + "\""; };
  const std::string src = "source " + q(e.video) + "\ncut 0 1\n";
  auto outsideAt3 = [](const std::string& p) { return "clip-01.vuro:3: \"" + p + "\" is outside the allowed folders"; };
  struct Case {
    std::string name, text, error;  // "" = allowed
  } cases[] = {
      {"allowed files", src + "brand name=\"Show\" logo=" + q(inside) + "\nmusic " + q(music) + "\n", ""},
      {"relative way in", "source " + q(e.root + "/../Movies/talk.mp4") + "\ncut 0 1\n", ""},
      {"another video", "source " + q(farVideo) + "\ncut 0 1\n",
       "clip-01.vuro:1: source must remain the job's own video (talk.mp4)"},
      {"logo outside", src + "brand name=\"Show\" logo=" + q(far) + "\n", outsideAt3(far)},
      {"a link that leads out", src + "overlay " + q(e.root + "/link.png") + " from 0 for 1\n",
       outsideAt3(e.root + "/link.png")},
      {"missing file", src + "music " + q(e.root + "/gone.wav") + "\n", outsideAt3(e.root + "/gone.wav")},
      {"append outside", src + "append " + q(farVideo) + "\n", outsideAt3(farVideo)},
  };
  // Scripts the parser never makes, as a document built in code may be.
  vuro::Doc noSource = vuro::ParseText(src, "clip-01.vuro");
  // The first operation is the source line, since the script text begins with it.
  noSource.Ops.erase(noSource.Ops.begin());
  vuro::Doc twoSources = vuro::ParseText(src, "clip-01.vuro");
  twoSources.Ops.push_back(vuro::SourceOp{3, farVideo});
  struct Built {
    std::string name;
    vuro::Doc doc;
    std::string error;
  } built[] = {
      {"no source", noSource, "clip-01.vuro:1: the script needs a `source` line"},
      {"a second source outside", twoSources, outsideAt3(farVideo)},
  };
  for (Built& k : built) {
    try {
      validateClipDoc(*e.s, *e.job, k.doc);
      ADD_FAILURE() << k.name;
    } catch (const std::exception& ex) {
      EXPECT_EQ(std::string(ex.what()), k.error) << k.name;
    }
  }
  for (const Case& k : cases) {
    vuro::Doc doc;
    // Parsing has its own try block, so a syntax error is reported as a broken test case and is
    // never compared with the expected confinement error.
    try {
      doc = vuro::ParseText(k.text, "clip-01.vuro");
    } catch (const std::exception& ex) {
      ADD_FAILURE() << k.name << ": " << ex.what();
      continue;
    }
    try {
      validateClipDoc(*e.s, *e.job, doc);
      // Reached only when validation did not throw, so a case that expects an error fails here.
      // For the path that goes through "..", the next check requires the plain resolved path of
      // the job's video.
      EXPECT_EQ(k.error, "") << k.name;
      EXPECT_EQ(doc.SourcePath(), e.video) << k.name << ": the resolved path";
    } catch (const std::exception& ex) {
      EXPECT_EQ(std::string(ex.what()), k.error) << k.name;
    }
  }
}

// Eight threads add clips to one job at once. Choosing the index, writing the script and adding
// the entry must act as one step, or two threads could take the same index and overwrite each
// other's script.
TEST(StudioClips, NewClipsTakeDistinctIndexes) {
  Env e;
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<int> got;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      ClipManifestEntry c = addNewClip(*e.job, {}, [&](int idx) { e.Script(idx, "cut 0 1\n"); });
      // This lock protects only the test's own list of results. The job has to do its own locking
      // inside addNewClip.
      std::lock_guard<std::mutex> lk(mu);
      got.push_back(c.Index);
    });
  }
  for (auto& t : ts) t.join();
  std::set<int> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  Value wire = e.job->wire();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(wire["clips"][i]["index"], i);
    EXPECT_TRUE(base::Exists(e.File(fmt::format("clip-{:02}.vuro", i + 1))));
  }
  // A script that cannot be written adds nothing; a running job is refused.
  EXPECT_THROW(addNewClip(*e.job, {}, [](int) { throw Error("disk full"); }), Error);
  EXPECT_EQ(e.job->wire()["clips"].size(), 8u);
  e.job->mutate("", [](Job& j) { j.State = kRendering; });
  try {
    // The refusal has to come before the callback runs, or a script would be left on disk for a
    // clip that was never added.
    addNewClip(*e.job, {}, [](int) { ADD_FAILURE() << "no script for a running job"; });
    ADD_FAILURE();
  } catch (const refusal& r) {
    EXPECT_EQ(r.status, 409);
    EXPECT_STREQ(r.what(), "the job is still running");
  }
}

TEST(StudioClips, LibraryDownloads) {
  Env e;
  testsupport::FakeMedia m;
  m.id = "vid_1";
  m.mediaType = "video";
  m.bytes = base::ReadFile(e.video);
  m.contentType = "video/mp4";
  // The delay keeps the first download open long enough for the second to start while it is still
  // under way.
  m.downloadDelayMs = 300;
  e.plat.AddMedia(m);
  testsupport::FakeMedia empty = m;
  empty.id = "empty_1";
  empty.bytes = "";
  e.plat.AddMedia(empty);
  testsupport::FakeMedia gone = m;
  gone.id = "gone_1";
  gone.downloadStatus = 404;
  e.plat.AddMedia(gone);
  const std::string label = "Downloading from your library\xE2\x80\xA6";

  // Two downloads of one item at once: each its own partial file, one
  // complete result.
  std::string a, b;
  std::thread t1([&] { a = downloadLibraryMedia(*e.s, e.ctx, *e.job, "vid_1", "Clip.MOV", label); });
  std::thread t2([&] { b = downloadLibraryMedia(*e.s, e.ctx, *e.job, "vid_1", "Clip.MOV", label); });
  t1.join();
  t2.join();
  // The stored name is the media id plus the lower-cased extension of the given name, so
  // "Clip.MOV" leads to vid_1.mov.
  EXPECT_EQ(a, fp::Join(e.s->sourcesDir, "vid_1.mov"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(base::ReadFile(a), m.bytes);
  EXPECT_EQ(base::Stat(a).perm(), 0600u);
  // The download leaves the job in the downloading state when it returns. Moving it on is up to
  // the caller.
  EXPECT_EQ(e.job->wire()["state"], "downloading");
  EXPECT_EQ(e.job->wire()["progress"], 0.02);

  // Reuse: nothing fetched, the project untouched.
  e.job->mutate("", [](Job& j) { j.State = kDone; });
  const size_t fetched = e.plat.Server().Count("/api/images/download/vid_1");
  // Only the id and the extension decide the file name. "other.mov" therefore finds the file
  // already stored for "Clip.MOV", and the request count stays the same.
  EXPECT_EQ(downloadLibraryMedia(*e.s, e.ctx, *e.job, "vid_1", "other.mov", label), a);
  EXPECT_EQ(e.plat.Server().Count("/api/images/download/vid_1"), fetched);
  EXPECT_EQ(e.job->wire()["state"], "done");

  struct Case {
    std::string id, name, want, error;
  } cases[] = {
      {"a/b", "x.mp4", "", "invalid library media id"},
      {std::string(65, 'a'), "x.mp4", "", "invalid library media id"},
      {"..", "x.mp4", "", "invalid library media id"},
      {"vid_1", "clip.wmv", "vid_1.mp4", ""},
      {"vid_1", "", "vid_1.mp4", ""},
      {"vid_1", "A.WebM", "vid_1.webm", ""},
      {"empty_1", "e.mp4", "", "the library download produced no data"},
      {"gone_1", "g.mp4", "", "downloading the library video: "},
  };
  for (const Case& k : cases) {
    try {
      std::string got = downloadLibraryMedia(*e.s, e.ctx, *e.job, k.id, k.name, label);
      // A name with no extension, or with one that is not accepted such as .wmv, is stored as
      // .mp4. If a case that expects an error returns a path instead, both checks here fail.
      EXPECT_EQ(got, fp::Join(e.s->sourcesDir, k.want)) << k.id << " " << k.name;
      EXPECT_EQ(k.error, "") << k.id;
    } catch (const std::exception& ex) {
      // Compares only the start of the message, because the failed fetch adds its own details
      // after the colon.
      EXPECT_TRUE(!k.error.empty() && std::string(ex.what()).starts_with(k.error)) << k.id << ": " << ex.what();
    }
  }
  // Neither the two parallel downloads nor the failed ones may leave a partial file behind. The
  // empty download must not leave a finished file either, or the next call would reuse it.
  for (const std::string& n : detail::listDir(e.s->sourcesDir))
    EXPECT_EQ(n.find("partial"), std::string::npos) << n;
  EXPECT_FALSE(base::Exists(fp::Join(e.s->sourcesDir, "empty_1.mp4")));
}

}  // namespace
}  // namespace vux::studiosvc

namespace vux::studiosvc {
namespace {

// resolveTreatmentMedia turns the ids in a job's treatment into local file paths. The test covers
// a treatment with every piece set, then one failure for the font and one for the outro.
TEST(StudioClips, TreatmentMediaIsFetchedBeforeARun) {
  Env e;
  std::string fontBytes;
  for (const brandfonts::EmbeddedFile& f : brandfonts::Embedded())
    if (fontBytes.empty() && (f.Name.ends_with(".ttf") || f.Name.ends_with(".otf"))) fontBytes = std::string(f.Data);
  ASSERT_FALSE(fontBytes.empty());
  std::string served = fontBytes;
  e.plat.Route("GET", "/api/workflows/fonts/{id}/download",
               [&](const testsupport::RecordedRequest&, const testsupport::FakeParams& p) {
                 if (p.at("id") != "font_1") return testsupport::Reply::JSON(404, R"({"error":"no such font"})");
                 // The handler refers to the variable and holds no copy, so changing served later
                 // in the test changes what the platform sends.
                 return testsupport::Reply::Text(200, served);
               });
  auto add = [&](const std::string& id, const std::string& bytes) {
    testsupport::FakeMedia m;
    m.id = id;
    m.bytes = bytes;
    e.plat.AddMedia(m);
  };
  add("intro_1", base::ReadFile(e.video));
  add("bed_1", base::ReadFile(testsupport::media::Tone(e.root, 1, 440, "bed.wav")));
  add("logo_1", base::ReadFile(testsupport::media::Image(e.root, "logo.png", 32, 18)));
  const std::string outro = testsupport::media::Video(e.root, {}, "outro.mp4");

  highlight::Treatment t;
  t.Intro = highlight::MediaRef{"intro_1", "", "Intro.MOV"};
  // This piece has a path and no id, so there is nothing to download and the path must come
  // through unchanged.
  t.Outro = highlight::MediaRef{"", outro, "outro.mp4"};
  t.Music = highlight::MusicTreatment{"bed_1", "", "bed.wav"};
  t.Brand = highlight::BrandTreatment{};
  t.Brand->FontID = "font_1";
  t.Brand->Logo = highlight::MediaRef{"logo_1", "", "logo.png"};
  e.job->mutate("", [&](Job& j) { j.Req.Treatment = t; });
  // Taken before the media is fetched: the treatment names a font id but has no font file yet, so
  // renders still use the server's shared fonts folder.
  const highlight::RenderClipOpts plain = renderOptsFor(*e.s, *e.job, nullptr, nullptr);
  EXPECT_EQ(plain.FontsDir, e.s->fontsDir);
  EXPECT_FALSE(plain.FontsDir.empty());

  resolveTreatmentMedia(*e.s, e.ctx, *e.job);
  highlight::Treatment got = *e.job->reqSnapshot().Treatment;
  EXPECT_EQ(got.Intro->Path, fp::Join(e.s->sourcesDir, "intro_1.mov"));
  EXPECT_EQ(base::ReadFile(got.Intro->Path), base::ReadFile(e.video));
  EXPECT_EQ(got.Outro->Path, outro) << "a local file is left alone";
  // The wav and png names fall back to .mp4 as well. Only the file name is affected.
  EXPECT_EQ(got.Music->Path, fp::Join(e.s->sourcesDir, "bed_1.mp4"));
  EXPECT_EQ(got.Brand->Logo->Path, fp::Join(e.s->sourcesDir, "logo_1.mp4"));
  const std::string fonts = fp::Join(e.job->Dir, "fonts");
  EXPECT_EQ(got.Brand->FontPath, fp::Join(fonts, "upload-font_1.ttf"));
  EXPECT_EQ(base::ReadFile(got.Brand->FontPath), fontBytes);
  // The family name is read from the downloaded font file, as the treatment set up above gives
  // only an id.
  EXPECT_EQ(got.Brand->Font, highlight::FontFamilyName(got.Brand->FontPath));
  EXPECT_FALSE(base::Exists(fp::Join(fonts, "upload-font_1.tmp")));
  EXPECT_EQ(t.Intro->Path, "") << "the caller's treatment is not shared";
  // A brand font file makes the project's fonts folder the renders' folder.
  EXPECT_EQ(renderOptsFor(*e.s, *e.job, nullptr, nullptr).FontsDir, fonts);

  // Failures name the piece of the look.
  served = "not a font at all";
  struct Case {
    std::string name;
    highlight::Treatment t;
    std::string prefix;
  } cases[] = {
      {"bad font", [] {
         highlight::Treatment x;
         x.Brand = highlight::BrandTreatment{};
         x.Brand->FontID = "font_1";
         return x;
       }(),
       "the brand font: not a usable font file: "},
      {"unknown outro", [] {
         highlight::Treatment x;
         x.Outro = highlight::MediaRef{"nothere_1", "", "o.mp4"};
         return x;
       }(),
       "the outro: downloading the library video: "},
  };
  for (const Case& k : cases) {
    // Replaces the whole treatment, so the piece named in the case is the only one that can fail.
    e.job->mutate("", [&](Job& j) { j.Req.Treatment = k.t; });
    try {
      resolveTreatmentMedia(*e.s, e.ctx, *e.job);
      ADD_FAILURE() << k.name;
    } catch (const std::exception& ex) {
      EXPECT_TRUE(std::string(ex.what()).starts_with(k.prefix)) << k.name << ": " << ex.what();
    }
  }
  EXPECT_FALSE(base::Exists(fp::Join(fonts, "upload-font_1.tmp")));
}

}  // namespace
}  // namespace vux::studiosvc
