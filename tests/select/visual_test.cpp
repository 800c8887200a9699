// Clips picked from the video: the downscaled copy made with the real
// ffmpeg, the prompt and schema, the conversation with the fake Gemini (the
// upload, the agentic fallback, the one retry, the deletion on every way
// out), and the snapping of clip edges to speech.
#include <dirent.h>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "fixtures.h"
#include "support/media.h"

namespace vux::highlight {
namespace {

using namespace testing;
namespace tm = testsupport::media;

// The model used when none is named, and also the replacement for names that visual selection does
// not take.
const std::string kVisual = "gemini-3.7-flash";

// The mode is trimmed and lowercased before it is compared, and whatever is not exactly "visual"
// means speech. The model name is compared as it stands, and a mismatch falls back quietly, where
// the speech selection would throw.
TEST(VisualSelect, ModesAndModels) {
  for (const char* in : {"visual", " Visual ", "VISUAL\n"}) EXPECT_EQ(NormalizeSelectBy(in), "visual") << in;
  for (const char* in : {"", "speech", "frames", "visuals"}) EXPECT_EQ(NormalizeSelectBy(in), "speech") << in;
  EXPECT_EQ(ResolveVisualModel("gemini-3.8-flash"), "gemini-3.8-flash");
  EXPECT_EQ(ResolveVisualModel("gemini-3.5-flash-lite"), "gemini-3.5-flash-lite");
  // The default of the speech selection is in this list: it is a valid model there but not for
  // visual work.
  for (const char* in : {"", "gemini-3-flash-preview", "Gemini-3.8-flash"}) {
    EXPECT_EQ(ResolveVisualModel(in), kVisual) << in;
  }
}

// The names in dir that begin with "vux-visual".
std::vector<std::string> visualLeftovers(const std::string& dir) {
  // Stays empty when the directory cannot be opened, so an empty result says something only for a
  // directory that exists.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).starts_with("vux-visual")) out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

// The video frames of a file, counted by decoding them.
int frameCount(const std::string& path) {
  // framecrc prints one line per decoded frame, beginning with the stream index. Mapping just the
  // first video stream makes that index 0, so audio packets cannot be counted as frames.
  const base::RunResult r =
      base::Run({.argv = {tm::FFmpeg(), "-hide_banner", "-nostats", "-i", path, "-map", "0:v:0", "-f", "framecrc", "-"}});
  int frames = 0;
  // Looks for the index at the start of a line. The at++ moves past the line break just matched,
  // without which the search would find the same place for ever.
  for (size_t at = 0; (at = r.out.find("\n0,", at)) != std::string::npos; at++) frames++;
  // A frame line at the very start of the output has no line break before it and is added here.
  return frames + (r.out.starts_with("0,") ? 1 : 0);
}

// Points TMPDIR at a directory of its own for one scope, so that leftovers of the code under test
// can be told from other temporary files.
struct PrivateTmp {
  // Created before the constructor body changes TMPDIR, so this directory itself is made in the
  // usual place.
  base::TempDir tmp{"vux-select-tmp-*"};
  std::string old = base::Getenv("TMPDIR");
  PrivateTmp() { base::Setenv("TMPDIR", tmp.path()); }
  // The destructor body runs before the members are destroyed, so TMPDIR points away from the
  // directory by the time it is removed.
  ~PrivateTmp() { base::Setenv("TMPDIR", old); }
};

// The two cases stand for both sides of the height limit: 1080 is brought down to 720, with the
// width at 1920 * 720 / 1080 = 1280, and 360 is left alone rather than enlarged.
TEST(VisualSelect, DownscaledCopy) {
  base::TempDir sources("vux-select-src-*");
  struct Case {
    tm::VideoSpec spec;
    int64_t w, h;
  } cases[] = {
      {{1, 1920, 1080, 10, true}, 1280, 720},
      {{1, 640, 360, 25, false}, 640, 360},
  };
  // The sources first: the fixture maker keeps its own files under the
  // temporary directory the process started with.
  std::vector<std::string> srcs;
  // The width goes into the file name, which keeps the two sources apart in the shared directory.
  for (const Case& c : cases) srcs.push_back(tm::Video(sources.path(), c.spec, fmt::format("in-{}.mp4", c.spec.width)));
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    const std::string& src = srcs[i];
    // Made anew for each case, after the sources, so the check for leftovers sees this case's copy
    // and nothing else.
    PrivateTmp tmp;
    const vuro::MediaProbe in = ProbeMedia(bg(), tm::FFmpeg(), src);
    std::string log;
    std::vector<std::string> progress;
    VisualVideo v = PrepareVisualVideo(bg(), tm::FFmpeg(), src, [&](std::string_view s) { log += s; },
                                       [&](const std::string& s) { progress.push_back(s); }, in);
    EXPECT_EQ(progress, std::vector<std::string>{"[vux] preparing a downscaled copy for video analysis..."});
    // The copy follows TMPDIR as it is at the time of the call.
    EXPECT_EQ(base::filepath::Dir(v.Path), tmp.tmp.path());
    EXPECT_TRUE(base::filepath::Base(v.Path).starts_with("vux-visual-")) << v.Path;
    EXPECT_TRUE(v.Path.ends_with(".mp4"));
    const vuro::MediaProbe out = ProbeMedia(bg(), tm::FFmpeg(), v.Path);
    EXPECT_EQ(out.W, c.w);
    EXPECT_EQ(out.H, c.h);
    // Holds for both sources, although one of them was made with 25 in this field of its spec.
    EXPECT_EQ(out.FPS, 10);
    // Ten frames a second over the source's second (the rate change may
    // hold the last frame a little longer).
    const int frames = frameCount(v.Path);
    EXPECT_GE(frames, 10);
    EXPECT_LE(frames, 12);
    // The length is checked against the frames really present, which also shows that they are
    // spaced a tenth of a second apart.
    EXPECT_NEAR(out.Duration, frames / 10.0, 0.05);
    EXPECT_NEAR(out.Duration, in.Duration, 0.25);
    EXPECT_EQ(out.VideoCodec, "h264");
    // Sound is kept when the source has it, and no silent track is added when it has none.
    EXPECT_EQ(out.HasAudio, c.spec.audio);
    if (c.spec.audio) {
      EXPECT_EQ(out.AudioCodec, "aac");
    }
    // The caller owns the copy and ends its life here, so everything that reads v.Path has to come
    // before this call.
    v.Cleanup();
    EXPECT_TRUE(visualLeftovers(tmp.tmp.path()).empty());
  }
  // The inner quotes protect the comma in min(720,ih), which would otherwise separate two filters.
  // The width of -2 keeps the aspect ratio and comes out even, as yuv420p with libx264 needs. The
  // arguments up to here are the same with and without sound.
  const std::vector<std::string> head = {"-y",      "-hide_banner", "-loglevel", "warning", "-stats",  "-i",
                                        "/v/in.mp4",  "-vf",          "scale=-2:'min(720,ih)'", "-r", "10", "-c:v",
                                        "libx264", "-preset",      "veryfast",  "-crf",    "28",      "-pix_fmt",
                                        "yuv420p"};
  std::vector<std::string> want = head;
  // Without sound the track is switched off explicitly. +faststart moves the index to the front of
  // the file, so a reader can begin before it has the end.
  want.insert(want.end(), {"-an", "-movflags", "+faststart", "/t/out.mp4"});
  EXPECT_EQ(visualPrepArgs("/v/in.mp4", "/t/out.mp4", false), want);
  want = head;
  want.insert(want.end(), {"-c:a", "aac", "-b:a", "64k", "-ac", "1", "-movflags", "+faststart", "/t/out.mp4"});
  EXPECT_EQ(visualPrepArgs("/v/in.mp4", "/t/out.mp4", true), want);
}

// The source does not exist, so ffmpeg itself fails. Its output must still reach the log callback,
// and no part of the copy may stay behind.
TEST(VisualSelect, FailedCopyLeavesNothing) {
  PrivateTmp tmp;
  std::string log;
  const std::string err = ErrorOf([&] {
    // A null progress callback is accepted, so a caller that shows no progress can leave it out.
    PrepareVisualVideo(bg(), tm::FFmpeg(), tmp.tmp.Join("missing.mp4"), [&](std::string_view s) { log += s; }, nullptr,
                       vuro::MediaProbe{});
  });
  EXPECT_TRUE(err.starts_with("preparing the video for analysis failed: ")) << err;
  EXPECT_NE(log.find("missing.mp4"), std::string::npos) << log;
  EXPECT_TRUE(visualLeftovers(tmp.tmp.path()).empty());
}

TEST(VisualSelect, PromptAndSchema) {
  // Here the shortest length comes before the longest, unlike in genClipsPrompt, and the numbers
  // arrive already resolved: this function is given 5, 8 and 45, not zeros.
  const std::string plain = visualPrompt("", 5, nullptr, "", 8, 45, 100);
  EXPECT_TRUE(plain.starts_with("You are a short-form video editor."));
  // The pieces include the line breaks around them, so they pin whole lines and also which lines
  // follow each other.
  for (const char* line : {"\n\nWHAT TO CAPTURE: the most compelling, self-contained moments\n",
                           "\nCLIP COUNT: exactly 5 clips (fewer only if the material truly cannot support them).\n",
                           "\nCLIP LENGTH: each clip roughly 8-45 seconds.\nVIDEO DURATION: 100.0 seconds.\n\nRules:\n",
                           "\n- start_s and end_s are seconds from the start of the video (0 to 100.0), with start_s < "
                           "end_s.\n"}) {
    EXPECT_NE(plain.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(plain.ends_with("verbatim ([] when nothing is said).\n"));
  EXPECT_EQ(plain.find("The spoken words"), std::string::npos);

  vuro::Transcript t = tenSecondSegments(2);
  // Gives the list a segment without a label and, on the next line, one with blank text. The first
  // loses just its "Speaker" prefix, the second is left out entirely.
  t.Segments[1].Speaker = "";
  t.Segments.push_back({20, 30, "Speaker 1", "  ", {}});
  EXPECT_EQ(transcriptPromptLines(&t), "[0.0-10.0] Speaker 1: Segment 0 says something.\n"
                                       "[10.0-20.0] Segment 1 says something.\n");
  EXPECT_EQ(transcriptPromptLines(nullptr), "");
  const std::string spoken = visualPrompt(" dogs ", 2, &t, "bad answer", 5, 6, 30);
  // The order is fixed: rules, spoken words, the advice on sentence boundaries, and the repair
  // note last. Both optional blocks are absent from the plain prompt above.
  EXPECT_TRUE(spoken.ends_with("verbatim ([] when nothing is said).\n"
                               "\nThe spoken words, with their timings:\n\n" +
                               transcriptPromptLines(&t) +
                               "\nWhere speech is present, START and END clips at sentence boundaries from\n"
                               "the list above rather than cutting mid-sentence.\n"
                               "\nYour previous attempt failed validation: bad answer. Fix that this time.\n"))
      << spoken;
  EXPECT_NE(spoken.find("WHAT TO CAPTURE: dogs\n"), std::string::npos);

  // The bound is the duration itself, not rounded, so a clip may end exactly at 93.5.
  const json::Value s = visualClipsSchema(93.5);
  const json::Value& item = s["properties"]["clips"]["items"];
  for (const char* key : {"start_s", "end_s"}) {
    EXPECT_EQ(item["properties"][key]["type"], "NUMBER");
    EXPECT_EQ(item["properties"][key]["minimum"], 0);
    EXPECT_EQ(item["properties"][key]["maximum"], 93.5);
  }
  EXPECT_EQ(json::Marshal(item["required"]), R"(["start_s","end_s","title","hook"])");
  const geminiclient::GenerateContentConfig config = visualGenConfig(93.5);
  // An empty level keeps the thinking setting out of the request, as the test of the agentic
  // request checks on the body sent.
  EXPECT_EQ(config.ThinkingLevel, "");
  EXPECT_EQ(config.ResponseMIMEType, "application/json");
}

// Leaves out the keywords, which the schema does not require, so these answers also show that a
// clip is accepted without them.
json::Value visualAnswer(std::initializer_list<std::array<double, 2>> ranges) {
  json::Value clips = json::Value::array();
  for (const auto& r : ranges) {
    clips.push_back(json::Value{{"start_s", r[0]}, {"end_s", r[1]}, {"title", "Look"}, {"hook", "It moves."}});
  }
  return json::Value{{"clips", clips}};
}

// The base is constructed first, so the fake, its source and the progress callback are ready
// before the video is written. Within the struct dir has to precede video, which is a path inside
// it.
struct VisualRun : SelectRun {
  base::TempDir dir{"vux-select-video-*"};
  std::string video = dir.Join("vux-visual-copy.mp4");
  // A few bytes of text stand for the video. That is enough because nothing on this route decodes
  // it, and the tests can compare the bytes that were uploaded.
  VisualRun() { base::WriteFile(video, "SMALL-MP4", 0600); }
  // The duration is given as 100 s and nothing is probed, so clip times in the answers are judged
  // against 100. The zeros let the code choose its defaults.
  VisualSelection run(const std::string& model = "", const vuro::Transcript* t = nullptr, int count = 0,
                      double longest = 0, double shortest = 0) {
    return GenerateVisualClips(bg(), src.get(), model, "", video, 100, t, count, longest, shortest, print);
  }
  std::string modeOf(size_t request) const {
    // at() throws when there were fewer requests, so tests that look at a second one count the
    // requests first.
    const json::Value body = g.GenerateBodies().at(request);
    // Part 0 is the prompt and part 1 the video. An absent mode reads as "" and does not throw.
    return body["contents"][0]["parts"][1].value("mediaProcessing", "");
  }
};

TEST(VisualSelect, AgenticRequestAndUploadLifetime) {
  VisualRun r;
  r.g.Queue(kVisual, GeminiReply::JSON(visualAnswer({{10, 30}, {50.5, 70}})));
  VisualSelection sel = r.run();
  ASSERT_EQ(sel.Specs.size(), 2u);
  EXPECT_EQ(sel.Specs[1].StartS, 50.5);
  // A clip picked by time belongs to no transcript segment, which the index -1 marks.
  EXPECT_EQ(sel.Specs[1].StartIdx, -1);
  EXPECT_TRUE(sel.Notes.empty());

  ASSERT_EQ(r.g.UploadedFiles().size(), 1u);
  EXPECT_EQ(r.g.FileBytes(r.g.UploadedFiles()[0]), "SMALL-MP4");
  // The upload is already deleted when the call returns, so the caller has nothing to clean up on
  // the service.
  EXPECT_EQ(r.g.DeletedFiles(), r.g.UploadedFiles());
  const json::Value body = r.g.GenerateBodies(kVisual).at(0);
  const json::Value& parts = body["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  // Shows the defaults filled in before the prompt is built: zeros become 5 clips of 8 to 45
  // seconds.
  EXPECT_EQ(parts[0]["text"], visualPrompt("", 5, nullptr, "", 8, 45, 100));
  EXPECT_EQ(parts[1]["fileData"]["mimeType"], "video/mp4");
  // Follows the address in the request back to the stored file, which proves that the request
  // names the file just uploaded.
  EXPECT_EQ(r.g.FileBytesByURI(parts[1]["fileData"]["fileUri"].get<std::string>()), "SMALL-MP4");
  EXPECT_EQ(r.modeOf(0), "AGENTIC");
  EXPECT_FALSE(body["generationConfig"].contains("thinkingConfig"));
  EXPECT_EQ(json::Marshal(body["generationConfig"]["responseSchema"]), json::Marshal(visualClipsSchema(100)));
  EXPECT_TRUE(r.saw("[vux] analyzing the video with gemini-3.7-flash (agentic \u2014 it watches, seeks and "
                    "re-watches, so this takes a few minutes)..."));
}

// A 400 of the kind INVALID_ARGUMENT is read as a refusal of the mode, and the same question goes
// out again with STATIC. This is separate from the retry of an unusable answer.
TEST(VisualSelect, RefusedAgenticAnalysisFallsBackToSampling) {
  const GeminiReply refusal = GeminiReply::Error(400, "INVALID_ARGUMENT", "agentic processing is not supported");
  {
    VisualRun r;
    r.g.Queue("gemini-3.8-flash", refusal);
    r.g.Queue("gemini-3.8-flash", GeminiReply::JSON(visualAnswer({{10, 30}})));
    VisualSelection sel = r.run("gemini-3.8-flash");
    EXPECT_EQ(sel.Specs.size(), 1u);
    ASSERT_EQ(r.g.GenerateBodies().size(), 2u);
    EXPECT_EQ(r.modeOf(0), "AGENTIC");
    EXPECT_EQ(r.modeOf(1), "STATIC");
    // The prompt is unchanged, without a repair note, because the model has not given an answer
    // that could be faulted.
    EXPECT_EQ(r.promptOf(1), r.promptOf(0));
    EXPECT_TRUE(r.saw("[vux] agentic video analysis was rejected (generating visual clips: Error 400, Message: "
                      "agentic processing is not supported, Status: INVALID_ARGUMENT) \u2014 retrying with "
                      "fixed-rate frame sampling"));
    EXPECT_TRUE(r.saw("[vux] analyzing the video with gemini-3.8-flash..."));
    EXPECT_TRUE(r.g.LiveUploads().empty());
  }
  {
    VisualRun r;
    r.g.Queue(kVisual, refusal);
    // When sampling is refused too, its error is returned as it came, without a third request.
    r.g.Queue(kVisual, refusal);
    const std::string err = ErrorOf([&] { r.run(); });
    EXPECT_EQ(err, "generating visual clips: Error 400, Message: agentic processing is not supported, Status: "
                   "INVALID_ARGUMENT");
    EXPECT_EQ(r.g.GenerateBodies().size(), 2u);
    // Both requests used one upload, so there is one deletion, made after the second failure.
    EXPECT_EQ(r.g.DeletedFiles().size(), 1u);
    EXPECT_TRUE(r.g.LiveUploads().empty());
  }
  {
    // A server error is not a refusal of the mode: no fallback.
    VisualRun r;
    r.g.Queue(kVisual, GeminiReply::ServerError());
    EXPECT_TRUE(ErrorOf([&] { r.run(); }).starts_with("generating visual clips: Error 500"));
    EXPECT_EQ(r.g.GenerateBodies().size(), 1u);
    EXPECT_TRUE(r.g.LiveUploads().empty());
  }
}

// Works like the retry of the speech selection, with two more things to keep: the mode of the
// first attempt and the deletion of the upload.
TEST(VisualSelect, UnusableAnswersAreAskedForOnce) {
  {
    VisualRun r;
    r.g.Queue(kVisual, GeminiReply::Text("Sorry, no."));
    r.g.Queue(kVisual, GeminiReply::Text("Sorry, no."));
    const std::string first =
        "unusable clips result: parsing the model's clips JSON (finish reason: STOP): invalid character 'S' "
        "looking for beginning of value \u2014 response began: \"Sorry, no.\"";
    EXPECT_EQ(ErrorOf([&] { r.run(); }), "the model could not produce usable clips: " + first);
    EXPECT_TRUE(r.saw("[vux] attempt unusable (" + first + ") \u2014 retrying once..."));
    EXPECT_EQ(r.promptOf(1), r.promptOf(0) + "\nYour previous attempt failed validation: " + first +
                                 ". Fix that this time.\n");
    // An unreadable answer is no reason to change the mode, so the second attempt is agentic as
    // well.
    EXPECT_EQ(r.modeOf(1), "AGENTIC");
    EXPECT_TRUE(r.g.LiveUploads().empty());
  }
  {
    // Clips beyond the source all fail the checks: repairs, then the retry.
    VisualRun r;
    // The range 150 to 180 lies wholly past the 100 s of the video. Clamping cannot rescue it, so
    // no clip is left and the answer counts as unusable.
    r.g.Queue(kVisual, GeminiReply::JSON(visualAnswer({{150, 180}})));
    r.g.Queue(kVisual, GeminiReply::JSON(visualAnswer({{10, 30}})));
    VisualSelection sel = r.run();
    EXPECT_EQ(sel.Specs.size(), 1u);
    EXPECT_TRUE(std::any_of(r.progress.begin(), r.progress.end(),
                            [](const std::string& s) { return s.starts_with("[vux] repair: "); }));
    EXPECT_TRUE(r.saw("[vux] attempt unusable (unusable clips result: the model produced no usable clips) \u2014 "
                      "retrying once..."));
  }
  {
    VisualRun r;
    r.g.Queue(kVisual, GeminiReply::NoContent("MAX_TOKENS"));
    // The second answer is fenced, so the stripping of the fence is checked on the retry as well.
    r.g.Queue(kVisual, GeminiReply::Text("```json\n" + json::Marshal(visualAnswer({{10, 30}})) + "\n```"));
    EXPECT_EQ(r.run().Specs.size(), 1u);
    EXPECT_NE(r.promptOf(1).find("gemini-3.7-flash returned no clips JSON (finish reason: MAX_TOKENS). Fix that"),
              std::string::npos);
  }
}

// The lengths follow the same margin rule as in the speech prompt: 10 + 3 = 13 is below 30 and is
// used, while 5 + 3 = 8 would exceed 6, so 5 stays.
TEST(VisualSelect, LengthsInThePrompt) {
  struct Case {
    int count;
    double longest, shortest;
    std::string count_line, length_line;
  } cases[] = {{0, 0, 0, "exactly 5 clips", "roughly 8-45 seconds"},
               {2, 6, 5, "exactly 2 clips", "roughly 5-6 seconds"},
               {1, 30, 10, "exactly 1 clips", "roughly 13-30 seconds"}};
  for (const Case& c : cases) {
    VisualRun r;
    r.g.Queue(kVisual, GeminiReply::JSON(visualAnswer({{10, 15.5}})));
    // The queued clip lasts 5.5 s, which suits the 5 to 6 second case but is too short for the
    // other two. ErrorOf takes in whatever follows from that, since just the first prompt is
    // looked at.
    ErrorOf([&] { r.run("", nullptr, c.count, c.longest, c.shortest); });
    EXPECT_NE(r.promptOf(0).find(c.count_line), std::string::npos) << c.count_line;
    EXPECT_NE(r.promptOf(0).find(c.length_line), std::string::npos) << c.length_line;
  }
}

// The error keeps its own prefix and does not gain "generating visual clips: ", which marks
// failures of the request itself.
TEST(VisualSelect, UploadFailureIsReturnedUnchanged) {
  VisualRun r;
  r.g.FailUploads(GeminiReply::ServerError());
  const std::string err = ErrorOf([&] { r.run(); });
  EXPECT_TRUE(err.starts_with("uploading to Gemini: ")) << err;
  EXPECT_TRUE(r.g.GenerateBodies().empty());
}

// The segment edges differ from the word edges on purpose: the first runs from 10 to 20 but its
// words from 10.6 to 19, and the second ends at 40.5 with its last word at 39.5. The third has no
// words, so its own edges are all it can offer.
vuro::Transcript wordTimed() {
  vuro::Transcript t;
  vuro::TranscriptSegment a{10, 20, "", "Hello there friend", {}};
  a.Words = {{10.6, 11, "Hello"}, {11, 15, "there"}, {15, 19, "friend"}};
  vuro::TranscriptSegment b{38, 40.5, "", "Good bye", {}};
  b.Words = {{38, 39, "Good"}, {39, 39.5, "bye"}};
  vuro::TranscriptSegment c{60, 70, "", "No words here", {}};
  t.Segments = {a, b, c};
  return t;
}

// A start moves to the nearest word start and an end to the nearest word end, if one is close
// enough. The cases then go through the reasons to leave a clip as it is.
TEST(VisualSelect, SnapToSpeech) {
  const vuro::Transcript t = wordTimed();
  auto spec = [](double s, double e) {
    vuro::ClipSpec c;
    // Marks the clip as picked by time, as the specs from the video analysis are.
    c.StartIdx = c.EndIdx = -1;
    c.StartS = s;
    c.EndS = e;
    return c;
  };
  {
    // The start moves 0.4 s to 10.6 and the end 0.5 s to 39.5. The segment's own start at 10 is
    // nearer to 10.2, but a segment with words does not offer its edges.
    VisualSelection out = SnapSpecsToTranscript({spec(10.2, 40.0)}, &t, 100);
    EXPECT_EQ(out.Specs[0].StartS, 10.6);
    EXPECT_EQ(out.Specs[0].EndS, 39.5);
    EXPECT_EQ(out.Notes, std::vector<std::string>{"clip 1 snapped to speech boundaries (10.20-40.00 \u2192 10.60-39.50)"});
  }
  {
    // 0.8 s away is too far; a segment without words offers its own edges.
    VisualSelection out = SnapSpecsToTranscript({spec(9.8, 25), spec(59.5, 69.4)}, &t, 100);
    // The nearest start is 10.6, and no end lies near 25. In the second clip moves of 0.5 s and
    // 0.6 s are still accepted, so the limit lies between 0.6 and 0.8.
    EXPECT_EQ(out.Specs[0].StartS, 9.8);
    EXPECT_EQ(out.Specs[0].EndS, 25);
    EXPECT_EQ(out.Specs[1].StartS, 60);
    EXPECT_EQ(out.Specs[1].EndS, 70);
    EXPECT_EQ(out.Notes, std::vector<std::string>{"clip 2 snapped to speech boundaries (59.50-69.40 \u2192 60.00-70.00)"});
  }
  {
    // The snap would run into the next clip: not applied, no note; and one
    // past the source's end is not applied either.
    VisualSelection out = SnapSpecsToTranscript({spec(30, 39.3), spec(39.4, 50)}, &t, 100);
    // The end would go to 39.5, past the start of the next clip at 39.4. That clip in turn would
    // start at 39, before this one ends at 39.3, so neither is moved.
    EXPECT_EQ(out.Specs[0].EndS, 39.3);
    EXPECT_EQ(out.Specs[1].StartS, 39.4);
    EXPECT_TRUE(out.Notes.empty());
    // The end would go to 70, past the duration of 69.95. The start at 60.2 has 60 within reach,
    // yet no note appears, so the clip is not reported as snapped for one edge alone.
    out = SnapSpecsToTranscript({spec(60.2, 69.9)}, &t, 69.95);
    EXPECT_EQ(out.Specs[0].EndS, 69.9);
    EXPECT_TRUE(out.Notes.empty());
  }
  {
    // Without a transcript there are no edges to snap to, and the specs come back as they were.
    VisualSelection out = SnapSpecsToTranscript({spec(10.2, 40.0)}, nullptr, 100);
    EXPECT_EQ(out.Specs[0].StartS, 10.2);
    EXPECT_TRUE(out.Notes.empty());
  }
  // The flag selects starts when true and ends when false. From 10.7 the start at 10.6 is 0.1 away
  // and 11 is 0.3 away; from 10.9 it is the other way round.
  EXPECT_EQ(nearestSpeechEdge(t, true, 10.7), 10.6);
  EXPECT_EQ(nearestSpeechEdge(t, true, 10.9), 11);
  EXPECT_EQ(nearestSpeechEdge(t, true, 10.25), 10.6);
  // The ends nearest to 50 are 39.5 and 70, both far out of reach, so there is no value rather
  // than a distant one.
  EXPECT_FALSE(nearestSpeechEdge(t, false, 50).has_value());
}

// Runs the whole path with a transcript: the words go into the prompt, the answer is repaired, and
// the clips that are left are snapped.
TEST(VisualSelect, SnapNotesFollowTheRepairs) {
  VisualRun r;
  const vuro::Transcript t = wordTimed();
  // The second range lies past the 100 s of the video and is dropped with a note, so the clip that
  // gets snapped is the one that passed the checks.
  r.g.Queue(kVisual, GeminiReply::JSON(visualAnswer({{10.2, 40}, {200, 210}})));
  VisualSelection sel = r.run("", &t);
  ASSERT_EQ(sel.Specs.size(), 1u);
  ASSERT_GE(sel.Notes.size(), 2u);
  // The snap note must come last, after the notes of the repairs. Its times begin from the 10.2
  // and 40 of the answer.
  EXPECT_EQ(sel.Notes.back(), "clip 1 snapped to speech boundaries (10.20-40.00 \u2192 10.60-39.50)");
  // The prompt shows the times of the segment, 10.0 to 20.0, and not those of its words; the word
  // times are used afterwards for the snapping.
  EXPECT_NE(r.promptOf(0).find("The spoken words, with their timings:\n\n[10.0-20.0] Hello there friend\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vux::highlight
