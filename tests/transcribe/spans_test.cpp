// The chunk plan, the silence finder over real speech, the copy of one span
// of audio, and the merge of chunk transcripts onto one timeline.
#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "fixtures.h"
#include "highlight/highlight.h"

namespace vux::highlight {
namespace {

using namespace testing;
namespace sp = testsupport::speech;

// The first span's start is the beginning of the audio and not a cut, so the loop begins at the
// second span; a plan of one span gives an empty list.
std::vector<double> cuts(const std::vector<chunkSpan>& spans) {
  std::vector<double> out;
  for (size_t i = 1; i < spans.size(); i++) out.push_back(spans[i].start);
  return out;
}

// The total is divided evenly, not cut at multiples of the chunk length: 2400 s with a limit of
// 1500 s needs two chunks, so the target is 1200. A silence up to 20 s from the target takes the
// cut (1190, 1220), and one 25 s away (1175) does not. In the 100 s case the silence at 40 is only
// 6.7 s from the target at 33.3, yet the cut stays.
TEST(ChunkPlan, CutsNearTargetsAndSilences) {
  struct Case {
    std::string name;
    std::vector<double> silences;
    double total, chunk;
    // Inner boundaries only, so neither 0 nor the total is listed. They are compared as exact
    // doubles, which is why the thirds are written out in full.
    std::vector<double> cuts;
  } cases[] = {
      {"one chunk when it fits", {}, 1500, 1500, {}},
      {"cut moves to a silence 10 s away", {1190}, 2400, 1500, {1190}},
      {"a silence 25 s away is too far", {1175}, 2400, 1500, {1200}},
      {"exactly 20 s away still moves", {1220}, 2400, 1500, {1220}},
      {"no silences: even cuts", {}, 4500, 1500, {1500, 3000}},
      {"nearest of several, the earlier on a tie", {1195, 1205, 3000}, 2400, 1500, {1195}},
      {"a cut too close to the previous one stays on target", {40}, 100, 40, {33.333333333333336, 66.66666666666667}},
      {"chunk length 0 means 300 s", {}, 900, 0, {300, 600}},
  };
  for (const Case& c : cases) {
    std::vector<chunkSpan> spans = transcribeChunkSpans(c.silences, c.total, c.chunk);
    EXPECT_EQ(cuts(spans), c.cuts) << c.name;
    // Stops the test before front() and back() are called on an empty vector, which is undefined
    // behaviour.
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().start, 0) << c.name;
    EXPECT_EQ(spans.back().end, c.total) << c.name;
    // Each span starts exactly where the one before it ended, so no audio is skipped or
    // transcribed twice.
    for (size_t i = 1; i < spans.size(); i++) EXPECT_EQ(spans[i].start, spans[i - 1].end) << c.name;
  }
}

// A midpoint needs an open start followed by an end: 12.5 and 13.1 give 12.8. The duration is not
// used to make up a lost start, so an end at 4 with a duration of 1 gives nothing. After starts at
// 1 and 3 an end at 5 gives 4, from the later start. A negative start opens nothing, which leaves
// the end after it without a partner.
TEST(ChunkPlan, SilenceMidpointsFromFFmpegOutput) {
  struct Case {
    std::string name, text;
    std::vector<double> mids;
  } cases[] = {
      {"start and end", "[silencedetect @ 0x1] silence_start: 12.5\n[silencedetect @ 0x1] silence_end: 13.1 | "
                        "silence_duration: 0.6\n",
       {12.8}},
      {"end without start", "silence_end: 4 | silence_duration: 1\n", {}},
      {"a second start replaces the first", "silence_start: 1\nsilence_start: 3\nsilence_end: 5\n", {4}},
      {"start left open", "silence_start: 1\nsilence_end: 2\nsilence_start: 9\n", {1.5}},
      {"negative starts are not numbers here", "silence_start: -0.02\nsilence_end: 1\n", {}},
      {"several in order", "silence_start: 0\nsilence_end: 2\nsilence_start: 10\nsilence_end: 11\n", {1, 10.5}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSilenceMidpoints(c.text), c.mids) << c.name;
}

// On real speech every cut of the plan lands where the audio is silent, and
// none of them stays on its even target.
TEST(ChunkPlan, RealSpeechIsCutInItsSilences) {
  ShortChunks limits;
  const std::string audio = speech().longAudio();
  const std::string ffmpeg = testsupport::media::FFmpeg();
  const double total = ProbeMedia(bg(), ffmpeg, audio).Duration;
  std::vector<double> silences = detectSilences(bg(), ffmpeg, audio);
  // With few silences the cuts would have nothing to move to, and the checks below would say
  // little about the plan.
  ASSERT_GE(silences.size(), 10u);
  std::vector<chunkSpan> spans = transcribeChunkSpans(silences, total, transcribeLimits.STTChunkS);
  ASSERT_GE(spans.size(), 5u);
  // The even spacing the plan aims at, worked out from the number of spans it returned; cut i
  // would lie at i times this if it had not moved.
  const double step = total / static_cast<double>(spans.size());
  for (size_t i = 1; i < spans.size(); i++) {
    const double cut = spans[i].start;
    EXPECT_NE(cut, step * static_cast<double>(i)) << "cut " << i << " did not move to a silence";
    // Looks at the loudest sound from 0.15 s before the cut to 0.15 s after it, so a cut on the
    // very edge of a word fails too.
    EXPECT_LT(sp::MaxVolume(audio, cut - 0.15, cut + 0.15), -35) << "cut " << i << " at " << cut << " is in speech";
  }
  // ffmpeg that cannot run: no silences, so the plan cuts at the targets.
  EXPECT_TRUE(detectSilences(bg(), "/nonexistent/ffmpeg", audio).empty());
  // An input that cannot be read is answered like an ffmpeg that cannot run: an empty list and no
  // exception.
  EXPECT_TRUE(detectSilences(bg(), ffmpeg, "/nonexistent/audio.m4a").empty());
}

TEST(AudioSpan, CopiesTheSpanAndCleansUp) {
  PrivateDirs dirs;
  const std::string ffmpeg = testsupport::media::FFmpeg();
  std::string log;
  // The last two arguments are a start and an end, not a start and a length: 2 and 7 must give 5 s
  // of audio.
  ExtractedSpan span = extractAudioSpan(bg(), ffmpeg, speech().once(), [&](std::string_view s) { log += s; }, 2, 7);
  EXPECT_EQ(base::filepath::Dir(span.Path), dirs.tmp.path());
  EXPECT_EQ(base::filepath::Base(span.Path).rfind("vux-transcribe-chunk-", 0), 0u);
  EXPECT_EQ(base::filepath::Ext(span.Path), ".m4a");
  EXPECT_EQ(span.MIMEType, "audio/mp4");
  vuro::MediaProbe p = ProbeMedia(bg(), ffmpeg, span.Path);
  EXPECT_NEAR(p.Duration, 5, 0.1);
  EXPECT_EQ(p.AudioCodec, "aac");
  // The file has to be probed before this call, since the call deletes it.
  span.Cleanup();
  EXPECT_TRUE(dirs.leftovers().empty());

  // A failed extraction throws, so the caller gets no span to clean up and the function itself
  // must leave nothing behind. The null log callback shows that logging is optional.
  std::string err = ErrorOf([&] { extractAudioSpan(bg(), ffmpeg, dirs.tmp.Join("missing.m4a"), nullptr, 0, 1); });
  EXPECT_EQ(err, "ffmpeg chunk extraction failed: exit status 1");
  EXPECT_TRUE(dirs.leftovers().empty());
}

// A span of any audio that is sent as it is goes into an MP4 file sent as
// audio/mp4: MP4 audio is copied, anything else (PCM, FLAC, MP3, Opus,
// Vorbis, ADTS) encoded to mono AAC; each holds just its span.
TEST(AudioSpan, EverySourceGivesAnMP4Chunk) {
  PrivateDirs dirs;
  const std::string ffmpeg = testsupport::media::FFmpeg();
  const struct {
    std::string name;
    // The encoder arguments for making the source; ffmpeg picks the container from the extension
    // in the name.
    std::vector<std::string> codec;
    // The codec expected in the chunk, not in the source.
    std::string probed;
  } cases[] = {
      {"pcm.WAV", {"-c:a", "pcm_s16le"}, "aac"},
      {"ulaw.wav", {"-c:a", "pcm_mulaw"}, "aac"},
      {"lossless.flac", {"-c:a", "flac"}, "aac"},
      {"talk.mp3", {"-c:a", "libmp3lame", "-b:a", "32k"}, "aac"},
      {"talk.ogg", {"-c:a", "libopus", "-b:a", "24k"}, "aac"},
      {"vorbis.ogg", {"-c:a", "libvorbis"}, "aac"},
      {"adts.aac", {"-c:a", "aac", "-b:a", "32k"}, "aac"},
      {"memo.M4A", {"-c:a", "aac", "-b:a", "32k"}, "aac"},
      {"lossless.m4a", {"-c:a", "alac"}, "alac"},  // copied, so still ALAC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dirs.tmp.Join("src-" + c.name);
    base::RunOptions make;
    make.argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", speech().once(), "-ar", "16000"};
    make.argv.insert(make.argv.end(), c.codec.begin(), c.codec.end());
    make.argv.push_back(src);
    base::Run(make);
    ExtractedSpan span = extractAudioSpan(bg(), ffmpeg, src, nullptr, 2, 7);
    EXPECT_EQ(base::filepath::Ext(span.Path), ".m4a");
    EXPECT_EQ(span.MIMEType, "audio/mp4");
    // An MP4 file begins with a four-byte box size and then the type "ftyp", so this checks the
    // content and not just the extension.
    EXPECT_EQ(base::ReadFile(span.Path).substr(4, 4), "ftyp");
    vuro::MediaProbe p = ProbeMedia(bg(), ffmpeg, span.Path);
    EXPECT_NEAR(p.Duration, 5, 0.3);  // a copy cuts at whole frames
    // Copied and freshly encoded AAC look alike here; the ALAC row is the one that tells a copy
    // from an encode.
    EXPECT_EQ(p.AudioCodec, c.probed);
    span.Cleanup();
    // The source lies in dirs.tmp as well, so it goes before the check for leftovers.
    base::Remove(src);
  }
  EXPECT_TRUE(dirs.leftovers().empty());
}

TEST(AudioSpan, MergeMovesChunksOntoOneTimeline) {
  // One segment from 10 to 12 s, in the chunk's own time, with two words that must move along with
  // it.
  auto chunk = [](const std::string& lang, const std::string& speaker, const std::string& text) {
    vuro::Transcript t;
    t.Language = lang;
    t.Segments.push_back({10, 12, speaker, text + " there", {{10, 11, text}, {11, 12, "there"}}});
    return t;
  };
  std::vector<chunkSpan> spans = {{0, 1500}, {1500, 3000}, {3000, 3600}};
  // Transcripts pair with spans by index. The missing one keeps its place, so the third chunk is
  // still moved by 3000 and its segment starts at 3010.
  vuro::Transcript merged = mergeChunkTranscripts(
      spans, {chunk("", "Speaker 1", "one"), std::nullopt, chunk("de", "Speaker 1", "three")}, 3600);
  // The first language that is not empty wins: the first chunk has none and the second is missing,
  // so "de" is taken. Below, "en" wins over "fr" in the same way.
  EXPECT_EQ(merged.Language, "de");
  ASSERT_EQ(merged.Segments.size(), 2u);
  ASSERT_EQ(merged.Segments[1].Words.size(), 2u);
  EXPECT_EQ(merged.Segments[0].StartS, 10);
  EXPECT_EQ(merged.Segments[1].StartS, 3010);
  EXPECT_EQ(merged.Segments[1].EndS, 3012);
  EXPECT_EQ(merged.Segments[1].Words[1].StartS, 3011);
  EXPECT_EQ(merged.Segments[1].Speaker, "Speaker 1");
  EXPECT_EQ(merged.Segments[1].Text, "three there");
  EXPECT_EQ(merged.Segments[1].Words[1].EndS, 3012);

  merged = mergeChunkTranscripts({{0, 1500}, {1500, 3000}},
                                 {chunk("en", "Speaker 2", "a"), chunk("fr", "Speaker 1", "b")}, 3000);
  EXPECT_EQ(merged.Language, "en");
  EXPECT_EQ(merged.Segments[1].StartS, 1510);
  // Speaker labels pass through as each chunk gave them; they are not renumbered in order of
  // appearance.
  EXPECT_EQ(merged.Segments[0].Speaker, "Speaker 2");
  EXPECT_EQ(merged.Segments[1].Speaker, "Speaker 1");

  // The total cuts what runs past it.
  merged = mergeChunkTranscripts({{0, 5}, {5, 11}}, {chunk("", "", "a"), chunk("", "", "b")}, 14);
  // The first segment keeps 10 to 12, past its own span's end at 5 but inside the total of 14. The
  // second moves to 15 to 17 and is dropped.
  ASSERT_EQ(merged.Segments.size(), 1u);
  EXPECT_EQ(merged.Segments[0].Text, "a there");
}

}  // namespace
}  // namespace vux::highlight
