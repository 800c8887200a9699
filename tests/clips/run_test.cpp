// The clips run against the fake Gemini and real ffmpeg: refusals before any
// work, the speech road, its falls back to visual selection, and the saved
// transcript of a rerun.
#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "fixtures.h"
#include "highlight/clips/clips.h"
#include "support/errors.h"

namespace vux::highlight {
namespace {

using namespace testing;
using testsupport::ErrorOf;

// Runs RunClips from a source video to finished clips, with real ffmpeg and with model replies
// that FakeGemini hands out by model name. A test queues its replies first, runs, and then
// compares stage names, progress lines, warnings and the files in the output folder. The text
// model picks clips by transcript segment, while the visual model picks them by seconds.
// ClipsRunSetup joins the shared folder and callbacks to the fake; tests that must do without
// Gemini use the plain ClipsSetup.
const std::string kText = "gemini-3-flash-preview";
const std::string kVisualDefault = "gemini-3.7-flash";

// first and last are segment indexes and last is included: 0 and 2 take the three stretches of
// talkReply, so the clip begins near 0.2 s.
json::Value clipsAnswer(int first, int last) {
  return json::Value{{"clips", json::Value::array({json::Value{{"start_segment", first},
                                                               {"end_segment", last},
                                                               {"title", "The demo"},
                                                               {"hook", "It ships."},
                                                               {"keywords", json::Value::array({"product demo"})}}})}};
}

// This form gives seconds of the video and not segment indexes, and carries no keywords.
json::Value visualAnswer(double start, double end) {
  return json::Value{
      {"clips", json::Value::array({json::Value{{"start_s", start}, {"end_s", end}, {"title", "Look"},
                                                {"hook", "It moves."}}})}};
}

// The speech model hears the three stretches of talkTranscript.
GeminiReply talkReply() {
  // In these entries the text comes before the speaker, the other way round from the segments
  // built in talkTranscript.
  return sttReply({{0.2, 2.0, "Hello and welcome to the show.", "Speaker 1"},
                   {2.2, 4.0, "Today we ship the product demo.", "Speaker 2"},
                   {4.2, 6.0, "Thanks for watching.", "Speaker 1"}});
}

// The Gemini source is set in the constructor's body because g belongs to this struct and does not
// exist yet while the base constructor fills in the rest of the request.
struct ClipsRunSetup : ClipsSetup {
  PrivateDirs dirs;  // the transcript cache lives in this test's home
  FakeGemini g;
  ClipsRunSetup() { req.Gemini = sourceFor(g); }
  // out, req and opts are read at the time of the call, so a test may change them and run again.
  // The recorded progress, stages and results are not cleared in between and add up over the runs.
  ClipsOutcome run() { return RunClips(bg(), out, print, stage, onClip, req, opts); }
  std::vector<std::string> stageNames() const {
    std::vector<std::string> n;
    for (const StageCall& s : stages) n.push_back(s.name);
    return n;
  }
};

TEST(ClipsRun, RefusalsBeforeAnyWork) {
  base::TempDir d("vux-clips-refuse-*");
  const std::string still = testsupport::media::Image(d.path());
  const std::string tone = testsupport::media::Tone(d.path(), 1);
  const std::string mute =
      testsupport::media::Video(d.path(), testsupport::media::VideoSpec{1, 64, 36, 10, false}, "mute.mp4");
  struct Case {
    std::string name;
    std::string source;
    std::string style;
    std::string outName;
    std::string err;
  };
  // err is a part of the message to look for, not the whole of it.
  const std::vector<Case> cases = {
      {"style ids are exact", speech().video(), "Bold", "out",
       "unknown subtitle style \"Bold\" (use one of: " + subtitleStyleList() + ")"},
      // A still has no duration: the probe refuses it first.
      {"still image", still, "clean", "out", "ffmpeg could not determine the input's duration"},
      {"audio file", tone, "clean", "out", "has no video stream — clips need a video source"},
      {"quote in the folder", speech().video(), "clean", "it's",
       "contains a single quote, which the libass filter cannot consume — use a different directory"},
      // With style none neither libass nor the quote matter: the run goes on
      // (to the visual road here, which needs Gemini).
      {"none skips the libass checks", mute, "none", "it's", "internal: ClipsRequest.Gemini is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh setup for each case, with no Gemini source. A run that gets past the checks on
    // style, source and folder ends with the error about the missing source, which the last case
    // relies on.
    ClipsSetup s;
    s.req.SourcePath = c.source;
    s.req.SubtitleStyle = c.style;
    s.out = s.dir.Join(c.outName);
    const std::string err = ErrorOf([&] { RunClips(bg(), s.out, s.print, s.stage, s.onClip, s.req, s.opts); });
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    // The message alone does not tell how far the run got. That no transcribing stage was reported
    // shows that the refusal came before that work.
    EXPECT_TRUE(std::find_if(s.stages.begin(), s.stages.end(), [](const StageCall& st) {
                  return st.name == "transcribing";
                }) == s.stages.end());
  }
}

TEST(ClipsRun, SpeechRoadEndToEnd) {
  ClipsRunSetup r;
  r.g.Queue(kSTTModel, talkReply());
  r.g.Queue(kText, GeminiReply::JSON(clipsAnswer(0, 2)));
  r.req.WithTitles = true;
  r.opts.TitlesViaASS = false;  // no font either: titles skipped with a warning
  ClipsOutcome o = r.run();
  EXPECT_EQ(r.stageNames(), (std::vector<std::string>{"transcribing", "generating", "rendering"}));
  EXPECT_EQ(o.Model, kText);
  EXPECT_FALSE(o.TranscriptCached);
  ASSERT_TRUE(o.Transcript);
  EXPECT_EQ(o.Transcript->Segments.size(), 3u);
  ASSERT_FALSE(o.Warnings.empty());
  EXPECT_EQ(o.Warnings[0], "no font available — clip titles skipped (pass --font, or install a system font)");
  ASSERT_EQ(o.Clips.size(), 1u);
  const ClipResult& c = o.Clips[0];
  // The chosen start may be moved a little from the 0.2 s at which the first segment begins, so
  // the check leaves room.
  EXPECT_NEAR(c.Spec.StartS, 0.2, 0.3);
  EXPECT_NEAR(c.DurationS, c.Spec.Dur(), 0.05);
  EXPECT_NE(c.SRTPath, "");
  // Mode 0600 lets the owner alone read and write the transcript.
  EXPECT_EQ(base::Stat(base::filepath::Join(r.out, "transcript.json")).perm(), 0600u);
  EXPECT_EQ(vuro::TranscriptFromJSON(base::ReadFile(base::filepath::Join(r.out, "transcript.json"))).Segments.size(),
            3u);
  // Searches for a line that starts with "title". The skipped titles must be missing from the
  // saved script too, not just from the picture.
  EXPECT_EQ(base::ReadFile(c.VuroPath).find("\ntitle"), std::string::npos);
  EXPECT_EQ(r.seen.size(), 1u);

  // A second run into another folder takes the transcript from the cache.
  r.out = r.dir.Join("again");
  // No second reply is queued for the speech model, only one for the text model, so the transcript
  // has to come from the first run.
  r.g.Queue(kText, GeminiReply::JSON(clipsAnswer(0, 2)));
  ClipsOutcome again = r.run();
  EXPECT_TRUE(again.TranscriptCached);
  ASSERT_EQ(again.Clips.size(), 1u);
}

TEST(ClipsRun, UnusableSpeechPicksFallBackToVisualWithCaptions) {
  ClipsRunSetup r;
  r.g.Queue(kSTTModel, talkReply());
  // Two unusable replies are queued, so a second request to the text model gets no better answer
  // than the first.
  r.g.Queue(kText, GeminiReply::Text("Sorry, no."));
  r.g.Queue(kText, GeminiReply::Text("Sorry, no."));
  r.g.Queue(kVisualDefault, GeminiReply::JSON(visualAnswer(0.5, 6)));
  ClipsOutcome o = r.run();
  // "generating" appears twice: once for the attempt from the speech and once for the visual
  // selection that replaces it.
  EXPECT_EQ(r.stageNames(), (std::vector<std::string>{"transcribing", "generating", "generating", "rendering"}));
  EXPECT_TRUE(std::any_of(r.progress.begin(), r.progress.end(), [](const std::string& l) {
    // The cause stands in brackets in the middle of the line, so the start, the reason and the
    // ending are matched separately.
    return l.rfind("[vux] couldn't build clips from the speech (", 0) == 0 &&
           l.find("unusable clips result") != std::string::npos &&
           l.find("— finding clips from the video instead") != std::string::npos;
  }));
  EXPECT_EQ(o.Model, kVisualDefault);
  ASSERT_EQ(o.Clips.size(), 1u);
  // Only the choice of clips failed; the transcript was good and still supplies the captions. The
  // clip from 0.5 s to 6 s covers the segment at 2.2 s that says "product demo".
  EXPECT_NE(o.Clips[0].SRTPath, "");
  EXPECT_NE(base::ReadFile(o.Clips[0].SRTPath).find("product demo"), std::string::npos);
  EXPECT_NE(base::ReadFile(o.Clips[0].VuroPath).find("pipeline (visual selection);"), std::string::npos);
}

TEST(ClipsRun, TranscriptionFailureGoesVisualWithoutSubtitles) {
  for (const std::string style : {"clean", "none"}) {
    SCOPED_TRACE(style);
    ClipsRunSetup r;
    r.req.SubtitleStyle = style;
    const GeminiReply refused = GeminiReply::Error(400, "INVALID_ARGUMENT", "bad audio");
    // A default reply answers however many requests are made, so retries cannot run out of
    // refusals. The visual model is left out and still gives its queued answer.
    r.g.Default(kSTTModel, refused);
    r.g.Default(kText, refused);
    r.g.Queue(kVisualDefault, GeminiReply::JSON(visualAnswer(0.5, 6)));
    ClipsOutcome o = r.run();
    EXPECT_TRUE(std::any_of(r.progress.begin(), r.progress.end(), [](const std::string& l) {
      return l.rfind("[vux] transcription failed (", 0) == 0 &&
             l.find("— finding clips from the video instead") != std::string::npos;
    }));
    // With style none no subtitles were asked for, so the lost transcript costs nothing and must
    // not cause a warning.
    const std::vector<std::string> want =
        style == "none" ? std::vector<std::string>{}
                        : std::vector<std::string>{"no usable transcript — clips were rendered without subtitles"};
    // Warnings about other things may occur on the machine running the test; those that mention
    // the transcript are compared exactly.
    std::vector<std::string> runWarnings;
    for (const std::string& w : o.Warnings)
      if (w.find("transcript") != std::string::npos) runWarnings.push_back(w);
    EXPECT_EQ(runWarnings, want);
    EXPECT_FALSE(o.TranscriptCached);
    EXPECT_FALSE(o.Transcript);
    ASSERT_EQ(o.Clips.size(), 1u);
    EXPECT_EQ(o.Clips[0].SRTPath, "");
    EXPECT_FALSE(r.exists("transcript.json"));
  }
}

TEST(ClipsRun, SilentVideoIsChosenVisuallyWithoutTranscription) {
  ClipsRunSetup r;
  r.req.SourcePath =
      testsupport::media::Video(r.dir.path(), testsupport::media::VideoSpec{6, 64, 36, 10, false}, "mute.mp4");
  // Nothing is queued for the speech or text model, since a video without sound must go straight
  // to the visual one.
  r.g.Queue(kVisualDefault, GeminiReply::JSON(visualAnswer(0.5, 5.8)));
  ClipsOutcome o = r.run();
  EXPECT_TRUE(r.saw("[vux] \"" + r.req.SourcePath + "\" has no audio — finding clips from the video instead"));
  EXPECT_EQ(r.stageNames(), (std::vector<std::string>{"generating", "rendering"}));
  // Unlike a failed transcription, a source without sound is no reason to warn about missing
  // subtitles.
  EXPECT_TRUE(o.Warnings.empty()) << o.Warnings[0];
  ASSERT_EQ(o.Clips.size(), 1u);
  EXPECT_EQ(o.Clips[0].SRTPath, "");
  // The aspect "source" keeps the width of the input, which is 64 here.
  EXPECT_EQ(o.Clips[0].W, 64);
}

TEST(ClipsRun, SavedTranscriptWithoutGeminiFailsAfterWritingIt) {
  ClipsSetup s;
  // The capital and the surrounding spaces must not matter: the value has to be understood as
  // visual.
  s.req.SelectBy = " Visual ";
  s.req.Transcript = talkTranscript();
  const std::string err = ErrorOf([&] { RunClips(bg(), s.out, s.print, s.stage, s.onClip, s.req, s.opts); });
  EXPECT_EQ(err, "internal: ClipsRequest.Gemini is required");
  EXPECT_TRUE(s.saw("[vux] using this project's saved transcript"));
  // The transcript is on disk although the run failed, so it is written before Gemini is needed.
  EXPECT_TRUE(s.exists("transcript.json"));

  // Forced transcription ignores the saved transcript (and fails here for
  // want of Gemini, which only costs the subtitles).
  ClipsSetup f;
  f.req.SelectBy = "visual";
  f.req.Transcript = talkTranscript();
  f.req.ForceTranscribe = true;
  // A private home keeps a transcript cached elsewhere from taking the place of the forced
  // transcription.
  PrivateDirs dirs;
  EXPECT_EQ(ErrorOf([&] { RunClips(bg(), f.out, f.print, f.stage, f.onClip, f.req, f.opts); }),
            "internal: ClipsRequest.Gemini is required");
  EXPECT_FALSE(f.saw("[vux] using this project's saved transcript"));
  EXPECT_FALSE(f.exists("transcript.json"));
}

}  // namespace
}  // namespace vux::highlight
