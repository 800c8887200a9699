// Full runs and regenerate runs through the real `vux studio` with real
// ffmpeg against the fake platform and the fake Gemini: the progress events
// of a run, the rendered clips measured with ffprobe, a regenerate from the
// stored transcript, a library source fetched once and reused, a failure
// with its credential blanked out, and a cancel in the middle of a run.
#include <dirent.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/unicode.h"
#include "studiorun/studio_env.h"
#include "support/media.h"
#include "support/process_watch.h"
#include "support/speech.h"

namespace vux::studiorun {
namespace {

using testsupport::GeminiReply;
namespace fp = base::filepath;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) out.emplace_back(e->d_name);
    closedir(d);
  }
  return out;
}

Value clipsAnswer(std::vector<std::array<int, 2>> ranges) {
  Value clips = Value::array();
  for (const auto& r : ranges)
    clips.push_back(Value{{"start_segment", r[0]},
                          {"end_segment", r[1]},
                          {"title", "The point"},
                          {"hook", "Listen."},
                          {"keywords", Value::array({"demo"})}});
  return Value{{"clips", clips}};
}

const std::string& talk() {
  static const base::TempDir d("vux-studiorun-fix-*");
  static const std::string v = testsupport::speech::Video(d.path(), 2, "talk.mp4");
  return v;
}

std::string placeTalk(Studio& s) {
  std::string p = s.Home("Movies/talk.mp4");
  base::CopyFile(talk(), p, 0644, false);
  return p;
}

// The state-carrying events of a log, as (state, progress, message).
struct StateStep {
  std::string state;
  double progress;
  std::string message;
};
std::vector<StateStep> states(const std::vector<Event>& events) {
  std::vector<StateStep> out;
  for (const Event& e : events)
    if (e.name == "state" || e.name == "done" || e.name == "failed")
      out.push_back({e.data.value("state", ""), e.data.value("progress", 0.0), e.data.value("message", "")});
  return out;
}

size_t indexOf(const std::vector<Event>& events, const std::function<bool(const Event&)>& pred) {
  for (size_t i = 0; i < events.size(); ++i)
    if (pred(events[i])) return i;
  return events.size();
}

void expectRendered(Studio& s, const std::string& id, const Value& clip) {
  const std::string file = fp::Join(s.Dir(id), fmt::format("clip-{:02}.mp4", clip["index"].get<int>() + 1));
  Measured m = ffprobe(file);
  EXPECT_NEAR(m.duration, clip["durationSec"].get<double>(), 0.1) << file;
  EXPECT_NEAR(m.frames, clip["durationSec"].get<double>() * ffprobe(talk()).fps, 2) << file;
  EXPECT_EQ(m.width, clip["width"].get<int>());
  EXPECT_EQ(m.height, clip["height"].get<int>());
  EXPECT_EQ(base::Stat(file).size, clip["fileSizeBytes"].get<int64_t>());
}

TEST(StudioRun, FullRunThenRegenerateFromTheStoredTranscript) {
  Studio s;
  s.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply(2));
  s.gemini.Queue(kText, GeminiReply::JSON(clipsAnswer({{0, 1}, {3, 4}})));
  const std::string video = placeTalk(s);
  s.Start();
  const std::string id = s.Draft(Value{{"sourcePath", video}});
  auto ev = s.Events(id);
  auto r = s.Do("POST", "/jobs/" + id + "/generate", R"({"clipCount":2,"aspect":"source"})");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(ev->WaitEnd()) << s.d->Err();
  std::vector<Event> all = ev->All();

  // States and progress values in order, from the first pipeline stage on.
  std::vector<StateStep> st = states(all);
  auto from = std::find_if(st.begin(), st.end(), [](const StateStep& x) { return x.state == "transcribing"; });
  ASSERT_NE(from, st.end());
  std::vector<StateStep> got(from, st.end());
  struct Want {
    std::string state;
    double progress;
    std::string message;
  } want[] = {
      {"transcribing", 0.05, "Transcribing audio\xE2\x80\xA6"},
      {"generating", 0.4, "Finding the strongest moments\xE2\x80\xA6"},
      {"rendering", 0.45, "Rendering clip 1 of 2\xE2\x80\xA6"},
      {"rendering", 0.725, "Rendering clip 2 of 2\xE2\x80\xA6"},
      {"done", 1, "2 clip(s) ready"},
  };
  ASSERT_EQ(got.size(), std::size(want)) << s.Job(id).dump() << base::ReadFile(fp::Join(s.Dir(id), "render.log"));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].state, want[i].state) << i;
    EXPECT_NEAR(got[i].progress, want[i].progress, 1e-9) << i;
    EXPECT_EQ(got[i].message, want[i].message) << i;
  }
  // Each clip event comes after its own rendering step and before the next.
  size_t clip0 = indexOf(all, [](const Event& e) { return e.name == "clip" && e.data["index"] == 0; });
  size_t clip1 = indexOf(all, [](const Event& e) { return e.name == "clip" && e.data["index"] == 1; });
  size_t render2 = indexOf(all, [](const Event& e) {
    return e.name == "state" && e.data["message"] == "Rendering clip 2 of 2\xE2\x80\xA6";
  });
  size_t done = indexOf(all, [](const Event& e) { return e.name == "done"; });
  EXPECT_LT(clip0, render2);
  EXPECT_LT(render2, clip1);
  EXPECT_LT(clip1, done);
  EXPECT_EQ(all[clip0].data["version"], 1);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Event& e) {
    return e.name == "progress" && !e.data["message"].get<std::string>().empty();
  }));

  Value job = s.Job(id);
  ASSERT_EQ(job["clips"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const Value& c = job["clips"][i];
    const std::string base = fmt::format("/jobs/{}/clips/{}", id, i);
    EXPECT_EQ(c["index"], i);
    EXPECT_EQ(c["state"], "ready");
    EXPECT_EQ(c["version"], 1);
    EXPECT_EQ(c["mediaUrl"], base + "/media");
    EXPECT_EQ(c["srtUrl"], base + "/srt");
    EXPECT_EQ(c["vuroUrl"], base + "/vuro");
    EXPECT_EQ(c["docUrl"], base + "/doc");
    ASSERT_EQ(c["versions"].size(), 1u);
    EXPECT_EQ(c["versions"][0]["version"], 1);
    EXPECT_EQ(c["versions"][0]["mediaUrl"], base + "/media");
    EXPECT_EQ(c["versions"][0]["durationSec"], c["durationSec"]);
    EXPECT_EQ(c["width"], 320);
    EXPECT_EQ(c["height"], 180);
    EXPECT_EQ(c["title"], "The point");
    expectRendered(s, id, c);
  }
  EXPECT_LT(job["clips"][0]["endSec"].get<double>(), 7.5);
  EXPECT_GT(job["clips"][1]["startSec"].get<double>(), 10.5);
  Value stored = json::Parse(base::ReadFile(fp::Join(s.Dir(id), "project.json")));
  EXPECT_NEAR(stored["sourceDurationSec"].get<double>(), ffprobe(video).duration, 0.1);
  const std::string log = base::ReadFile(fp::Join(s.Dir(id), "render.log"));
  EXPECT_NE(log.find("[vux]"), std::string::npos) << log;
  EXPECT_EQ(base::Stat(fp::Join(s.Dir(id), "render.log")).perm(), 0600u);
  base::Stat(fp::Join(s.Dir(id), "transcript.json"));
  auto media = s.Do("GET", "/jobs/" + id + "/clips/1/media");
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.body, base::ReadFile(fp::Join(s.Dir(id), "clip-02.mp4")));

  // A regenerate picks a new clip set from the stored transcript: no
  // transcription, the old clips and their files gone.
  s.gemini.Queue(kText, GeminiReply::JSON(clipsAnswer({{1, 2}})));
  base::WriteFile(fp::Join(s.Dir(id), "clip-01.v1.mp4"), "an archived version", 0600);
  auto ev2 = s.Events(id);
  r = s.Do("POST", "/jobs/" + id + "/generate", R"({"clipCount":1,"aspect":"source"})");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(ev2->WaitFor([](const Event& e) { return e.name == "done"; })) << s.d->Err();
  std::vector<StateStep> st2 = states(ev2->All());
  EXPECT_TRUE(std::none_of(st2.begin(), st2.end(), [](const StateStep& x) { return x.state == "transcribing"; }));
  EXPECT_TRUE(std::any_of(st2.begin(), st2.end(), [](const StateStep& x) { return x.state == "generating"; }));
  EXPECT_EQ(st2.back().message, "1 clip(s) ready");
  EXPECT_EQ(s.gemini.GenerateBodies(kSTT).size(), 1u);
  job = s.Job(id);
  ASSERT_EQ(job["clips"].size(), 1u);
  EXPECT_GT(job["clips"][0]["startSec"].get<double>(), 3);
  EXPECT_LT(job["clips"][0]["endSec"].get<double>(), 10.5);
  expectRendered(s, id, job["clips"][0]);
  EXPECT_FALSE(base::Exists(fp::Join(s.Dir(id), "clip-02.mp4")));
  EXPECT_FALSE(base::Exists(fp::Join(s.Dir(id), "clip-02.vuro")));
  EXPECT_FALSE(base::Exists(fp::Join(s.Dir(id), "clip-01.v1.mp4")));
}

TEST(StudioRun, LibrarySourceIsFetchedOnceAndReused) {
  Studio s;
  s.gemini.Default(kSTT, testsupport::speech::TranscriptionReply(2));
  s.gemini.Default(kText, GeminiReply::JSON(clipsAnswer({{0, 1}})));
  testsupport::FakeMedia m;
  m.id = "lib_talk-1";
  m.fileName = "Talk.MOV";
  m.mediaType = "video";
  m.bytes = base::ReadFile(talk());
  m.contentType = "video/quicktime";
  s.plat.AddMedia(m);
  s.Start();
  const Value body{{"sourceMediaId", "lib_talk-1"}, {"sourceName", "Talk.MOV"}};
  const std::string local = fp::Join(s.Sources(), "lib_talk-1.mov");

  const std::string first = s.Draft(body);
  auto ev = s.Events(first);
  ASSERT_EQ(s.Do("POST", "/jobs/" + first + "/generate", R"({"clipCount":1,"aspect":"source"})").status, 202);
  ASSERT_TRUE(ev->WaitEnd()) << s.d->Err();
  std::vector<StateStep> st = states(ev->All());
  auto dl = std::find_if(st.begin(), st.end(), [](const StateStep& x) { return x.state == "downloading"; });
  ASSERT_NE(dl, st.end());
  EXPECT_DOUBLE_EQ(dl->progress, 0.02);
  EXPECT_EQ(dl->message, "Downloading from your library\xE2\x80\xA6");
  EXPECT_EQ(st.back().state, "done") << base::ReadFile(fp::Join(s.Dir(first), "render.log"));
  EXPECT_EQ(base::ReadFile(local), m.bytes);
  EXPECT_EQ(s.Job(first)["request"]["sourcePath"], local);
  for (const std::string& n : listDir(s.Sources()))
    EXPECT_EQ(n.find("partial"), std::string::npos) << n;

  const std::string second = s.Draft(body);
  auto ev2 = s.Events(second);
  ASSERT_EQ(s.Do("POST", "/jobs/" + second + "/generate", R"({"clipCount":1,"aspect":"source"})").status, 202);
  ASSERT_TRUE(ev2->WaitEnd()) << s.d->Err();
  std::vector<StateStep> st2 = states(ev2->All());
  EXPECT_TRUE(std::none_of(st2.begin(), st2.end(), [](const StateStep& x) { return x.state == "downloading"; }));
  EXPECT_EQ(st2.back().state, "done");
  EXPECT_EQ(s.plat.Server().Count("/api/images/download/lib_talk-1"), 1u);
  expectRendered(s, second, s.Job(second)["clips"][0]);
}

TEST(StudioRun, AFailedRunCarriesNoCredential) {
  Studio s;
  // Transcription fails (the run goes on from the picture, saying why in
  // a progress line), then clip selection fails: both quote the key.
  s.gemini.Default(kSTT, GeminiReply::Error(400, "INVALID_ARGUMENT", "API key {{key}} is not valid here"));
  s.gemini.Default("", GeminiReply::Error(400, "INVALID_ARGUMENT", "API key {{key}} is not valid here"));
  const std::string video = placeTalk(s);
  s.Start();
  const std::string id = s.Draft(Value{{"sourcePath", video}});
  auto ev = s.Events(id);
  ASSERT_EQ(s.Do("POST", "/jobs/" + id + "/generate", R"({"aspect":"source"})").status, 202);
  ASSERT_TRUE(ev->WaitEnd()) << s.d->Err();
  Value job = s.Job(id);
  EXPECT_EQ(job["state"], "failed");
  const std::string err = job["error"].get<std::string>();
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err.find(kKey), std::string::npos) << err;
  for (const Event& e : ev->All()) EXPECT_EQ(e.data.dump().find(kKey), std::string::npos) << e.data.dump();
  const std::string log = base::ReadFile(fp::Join(s.Dir(id), "render.log"));
  EXPECT_NE(log.find("transcription failed"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  EXPECT_EQ(base::ReadFile(fp::Join(s.Dir(id), "project.json")).find(kKey), std::string::npos);
}

// The studio is stopped while a clip renders: its ffmpeg is killed with it,
// and the project comes back at the next start as interrupted, with the
// progress and message it showed, never as failed with the kill.
TEST(StudioRun, AStopWhileRenderingComesBackInterrupted) {
  Studio s;
  s.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply(2));
  s.gemini.Queue(kText, GeminiReply::JSON(clipsAnswer({{0, 1}})));
  const std::string video = placeTalk(s);
  // An ffmpeg that stalls on clip renders, so the stop finds one running.
  const std::string wrapper = s.Home("bin/ffmpeg");
  base::MkdirAll(s.Home("bin"), 0755);
  base::WriteFile(wrapper,
                  "#!/bin/sh\ncase \"$*\" in *clip-0*) sleep 60;; esac\nexec " +
                      base::LookPath("ffmpeg") + " \"$@\"\n",
                  0755);
  s.box.SetEnv("FFMPEG", wrapper);
  s.Start();
  const std::string id = s.Draft(Value{{"sourcePath", video}});
  auto ev = s.Events(id);
  ASSERT_EQ(s.Do("POST", "/jobs/" + id + "/generate", R"({"clipCount":1,"aspect":"source"})").status, 202);
  ASSERT_TRUE(ev->WaitFor([](const Event& e) { return e.data.value("state", "") == "rendering"; }, 60s))
      << s.d->Err();
  std::this_thread::sleep_for(500ms);
  Value before = s.Job(id);
  ASSERT_EQ(before["state"], "rendering");
  // The run's thread outlives the serve loop: the process ends under it
  // without a crash.
  base::RunResult stopped = s.d->Stop();
  EXPECT_EQ(stopped.signal, 0) << "the studio ended on signal " << stopped.signal << "\n" << s.d->Err();
  EXPECT_EQ(stopped.exit_code, 0) << s.d->Err();

  s.Start();
  s.token.clear();  // sessions end with the process
  Value after = s.Job(id);
  EXPECT_EQ(after["state"], "failed");
  EXPECT_EQ(after["error"], "interrupted \xE2\x80\x94 the studio was stopped mid-run; start the job again");
  EXPECT_EQ(after["progress"], before["progress"]);
  EXPECT_EQ(after["message"], before["message"]);
}

// An ffmpeg whose clip renders read their input at a twentieth of its pace,
// so a stop finds one running; it notes its process id (the exec keeps it).
void slowClipRenders(Studio& s) {
  const std::string wrapper = s.Home("bin/ffmpeg");
  base::MkdirAll(s.Home("bin"), 0755);
  base::WriteFile(wrapper,
                  "#!/bin/sh\ncase \"$*\" in *clip-0*) echo $$ > \"$HOME/render.pid\"; exec " + base::LookPath("ffmpeg") +
                      " -readrate 0.05 \"$@\";; esac\nexec " + base::LookPath("ffmpeg") + " \"$@\"\n",
                  0755);
  s.box.SetEnv("FFMPEG", wrapper);
}

// The names of a folder that a render or a write makes for a moment.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : listDir(dir)) {
    if (RE2::FullMatch(n, R"((title|sub|cards|chips)-\d+\.ass|chapters-\d+\.txt|vuro-graph-\d+\.txt|\..*\.vux-\d+\.tmp)"))
      out.push_back(n);
  }
  return out;
}

// A project rendering its clip with titles and captions: their overlay
// files lie in the project folder meanwhile.
std::string renderingProject(Studio& s) {
  s.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply(2));
  s.gemini.Queue(kText, GeminiReply::JSON(clipsAnswer({{0, 1}})));
  const std::string id = s.Draft(Value{{"sourcePath", placeTalk(s)}});
  auto ev = s.Events(id);
  EXPECT_EQ(s.Do("POST", "/jobs/" + id + "/generate", R"({"clipCount":1,"aspect":"source","withTitles":true})").status,
            202);
  EXPECT_TRUE(ev->WaitFor([](const Event& e) { return e.data.value("state", "") == "rendering"; }, 60s))
      << s.d->Err();
  EXPECT_TRUE(testsupport::Eventually([&] { return !temporaries(s.Dir(id)).empty(); }, 20s)) << s.d->Err();
  return id;
}

// A stop while a clip renders ends the studio with nothing temporary left:
// not the render's overlays in the project folder, nothing in the
// temporary folder.
TEST(StudioRun, AStopWhileRenderingLeavesNoTemporaryFiles) {
  Studio s;
  slowClipRenders(s);
  s.Start();
  const std::string id = renderingProject(s);
  base::RunResult stopped = s.d->Stop();
  EXPECT_EQ(stopped.exit_code, 0) << s.d->Err();
  EXPECT_EQ(temporaries(s.Dir(id)), std::vector<std::string>{});
  EXPECT_EQ(listDir(s.Home("tmp")).size(), 2u) << "only . and ..";
}

// After a kill -9 the render's ffmpeg does not run on; the next start
// removes what the killed studio and an earlier crash left (overlays, a
// partial download, a project whose record was never written, copies made
// for a publish, extracted audio), but nothing else: not a temporary file
// another live process holds, not the user's files, not a name of another
// pattern.
TEST(StudioRun, AfterAKillTheRenderStopsAndTheNextStartSweeps) {
  Studio s;
  slowClipRenders(s);
  s.box.SetEnv("VUX_TEST_TEMP_SWEEP_GRACE_MS", "0");
  s.d = std::make_unique<testsupport::Daemon>(
      s.box, std::vector<std::string>{"studio", "--port", std::to_string(s.port)}, SIGKILL);
  ASSERT_TRUE(s.d->WaitErr(R"(\[studio\] listening on)")) << s.d->Err();
  const std::string id = renderingProject(s);
  std::string pid;
  ASSERT_TRUE(testsupport::Eventually([&] {
    try {
      pid = std::string(base::TrimSpace(base::ReadFile(s.Home("render.pid"))));
    } catch (const std::exception&) {
    }
    return !pid.empty();
  }));
  const pid_t render = std::stoi(pid);
  ASSERT_TRUE(testsupport::ProcessAlive(render));
  s.d->Stop();
  EXPECT_TRUE(testsupport::Eventually([&] { return !testsupport::ProcessAlive(render); }, 5s))
      << "the render's ffmpeg outlived the studio";
  const std::vector<std::string> overlays = temporaries(s.Dir(id));
  EXPECT_FALSE(overlays.empty()) << "a kill leaves the render's files";

  // What an earlier crash left, and what is not the studio's to take.
  const std::string halfMade = fp::Join(s.Projects(), "5d0c7d2e-0000-4000-8000-000000000001");
  base::MkdirAll(halfMade, 0700);
  base::WriteFile(fp::Join(halfMade, ".project.json.vux-123.tmp"), "{", 0600);
  const std::string partial = fp::Join(s.Sources(), "lib123.mp4.4242.partial");
  base::MkdirAll(s.Sources(), 0700);
  base::WriteFile(partial, "half", 0600);
  base::MkdirAll(s.Home("tmp/vux-clip-publish-77"), 0700);
  base::WriteFile(s.Home("tmp/vux-clip-publish-77/clip-01.mp4"), "copy", 0600);
  base::WriteFile(s.Home("tmp/vux-transcribe-88.m4a"), "audio", 0600);
  base::TempFile held(s.Home("tmp"), "vux-transcribe-*.m4a");
  base::WriteFile(s.Home("tmp/notes-of-another-tool.txt"), "x", 0600);
  base::WriteFile(fp::Join(s.Dir(id), "my-notes.txt"), "mine", 0600);

  s.d = std::make_unique<testsupport::Daemon>(
      s.box, std::vector<std::string>{"studio", "--port", std::to_string(s.port)}, SIGINT);
  ASSERT_TRUE(s.d->WaitErr(R"(\[studio\] listening on)")) << s.d->Err();
  s.token.clear();
  EXPECT_EQ(temporaries(s.Dir(id)), std::vector<std::string>{});
  EXPECT_FALSE(base::Exists(halfMade));
  EXPECT_FALSE(base::Exists(partial));
  EXPECT_FALSE(base::Exists(s.Home("tmp/vux-clip-publish-77")));
  EXPECT_FALSE(base::Exists(s.Home("tmp/vux-transcribe-88.m4a")));
  EXPECT_TRUE(base::Exists(held.path()));
  EXPECT_TRUE(base::Exists(s.Home("tmp/notes-of-another-tool.txt")));
  EXPECT_TRUE(base::Exists(fp::Join(s.Dir(id), "my-notes.txt")));
  EXPECT_TRUE(base::Exists(fp::Join(s.Dir(id), "project.json")));
  EXPECT_EQ(s.Job(id)["state"], "failed");
}

TEST(StudioRun, CancelInTheMiddleEndsCancelled) {
  Studio s;
  s.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply(2).Hold(30000));
  const std::string video = placeTalk(s);
  s.Start();
  const std::string id = s.Draft(Value{{"sourcePath", video}});
  auto ev = s.Events(id);
  ASSERT_EQ(s.Do("POST", "/jobs/" + id + "/generate", R"({"aspect":"source"})").status, 202);
  ASSERT_TRUE(ev->WaitFor([](const Event& e) { return e.data.value("state", "") == "transcribing"; }, 60s));
  auto start = std::chrono::steady_clock::now();
  auto r = s.Do("POST", "/jobs/" + id + "/cancel");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(ev->WaitEnd(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  Value job = s.Job(id);
  EXPECT_EQ(job["state"], "cancelled");
  EXPECT_EQ(job["message"], "cancelled");
  EXPECT_EQ(job["error"], "");
  std::vector<StateStep> st = states(ev->All());
  EXPECT_TRUE(std::none_of(st.begin(), st.end(), [](const StateStep& x) { return x.state == "failed"; }));
}

}  // namespace
}  // namespace vux::studiorun
