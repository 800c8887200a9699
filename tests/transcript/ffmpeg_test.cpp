// Subtitle files written here are read back by ffmpeg's own subtitle
// demuxers, which must see the same cues and times.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/unicode.h"
#include "vuro/transcript.h"

namespace vux::vuro {
namespace {

class transcriptFFmpegRead : public ::testing::Test {
 protected:
  // Writes text to name and returns ffmpeg's SRT rendering of it.
  std::string ThroughFFmpeg(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_.Join(name);
    std::ofstream(p, std::ios::binary) << text;
    base::RunOptions o;
    o.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", p.string(), "-f", "srt", "-"};
    return base::Run(o).out;
  }

  base::TempDir dir_{"vux-transcript-*"};
};

Transcript Sample() {
  Transcript t;
  auto add = [&](double s, double e, std::string text, std::string speaker = {}) {
    TranscriptSegment seg;
    seg.StartS = s;
    seg.EndS = e;
    seg.Text = std::move(text);
    seg.Speaker = std::move(speaker);
    t.Segments.push_back(std::move(seg));
  };
  add(0, 1.5, "Hello there", "Ann");
  add(1.5, 3.25, "Second cue, with punctuation!");
  add(61.001, 62.999, "Multi\nline text\r\nflattened", "Bob");
  add(3725.5, 3726.0004, "Over an hour in — ünïcödé ✓");
  add(3727, 3728, "10:30 meeting: go");
  return t;
}

void ExpectSameCues(const Transcript& want, const Transcript& got, const std::string& what) {
  ASSERT_EQ(got.Segments.size(), want.Segments.size()) << what;
  for (std::size_t i = 0; i < want.Segments.size(); ++i) {
    const auto& w = want.Segments[i];
    const auto& g = got.Segments[i];
    EXPECT_EQ(srtTime(g.StartS, ','), srtTime(w.StartS, ',')) << what << " cue " << i;
    EXPECT_EQ(srtTime(g.EndS, ','), srtTime(w.EndS, ',')) << what << " cue " << i;
    EXPECT_EQ(g.Speaker, w.Speaker) << what << " cue " << i;
    EXPECT_EQ(g.Text, w.Text) << what << " cue " << i;
  }
}

TEST_F(transcriptFFmpegRead, SeesTheSameCuesInOurSRTAndVTT) {
  Transcript t = Sample();
  // What a reader should find: the line breaks became spaces.
  Transcript want = t;
  want.Segments[2].Text = "Multi line text flattened";

  std::string fromSrt = ThroughFFmpeg("x.srt", t.ToSRT());
  ExpectSameCues(want, ParseSRT(fromSrt), "srt");
  std::string fromVtt = ThroughFFmpeg("x.vtt", t.ToVTT());
  ExpectSameCues(want, ParseSRT(fromVtt), "vtt");

  // Captions carry no speaker label.
  Transcript bare = want.WithoutSpeakers();
  ExpectSameCues(bare, ParseSRT(ThroughFFmpeg("c.srt", t.ToCaptionSRT())), "caption srt");
}

// ffmpeg's own SRT output (its numbering, its CR LF handling) reads back
// through our parser unchanged, so the two agree in both directions.
TEST_F(transcriptFFmpegRead, OurReaderReadsFFmpegOutput) {
  Transcript t = Sample();
  std::string out = ThroughFFmpeg("y.srt", t.ToSRT());
  Transcript again = ParseSRT(out);
  ExpectSameCues(ParseSRT(t.ToSRT()), again, "ffmpeg srt");
}

// Files in shapes found in the wild (byte-order mark, CR LF, a WebVTT header
// with metadata, NOTE blocks, cue settings, extra blank lines, a separator
// line holding only white space): our reader finds the cues ffmpeg finds,
// at the same times and with the same words.
TEST_F(transcriptFFmpegRead, AgreesOnRealWorldFiles) {
  struct Case {
    const char* name;
    std::size_t cues;
    std::string text;
  } cases[] = {
      {"w.srt", 3,
       "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,500\r\n  First cue\r\n\r\n\r\n\r\n"
       "2\r\n00:00:03,000 --> 00:00:04,000 X1:40 X2:600\r\nSecond\r\ncue\r\n \t\r\n"
       "3\r\n00:00:09,000 --> 00:00:10,000\r\nLast cue\r\n"},
      {"w.vtt", 2,
       "\xEF\xBB\xBFWEBVTT - title\r\nKind: captions\r\n\r\nNOTE a comment\r\nover two lines\r\n\r\n\r\n\r\n"
       "00:01.000 --> 00:04.000 align:start position:10%\r\nHello there\r\n\r\n"
       "2\r\n00:00:05.250 --> 00:00:07.000\r\nTwo lines\r\nof text\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Transcript ours = ParseSRT(c.text);
    Transcript theirs = ParseSRT(ThroughFFmpeg(c.name, c.text));
    ASSERT_EQ(ours.Segments.size(), c.cues) << c.name;
    // ffmpeg keeps the white-space line inside the cue text; compare words.
    for (auto& seg : theirs.Segments) {
      std::string words;
      for (std::string_view f : base::Fields(seg.Text)) words += (words.empty() ? "" : " ") + std::string(f);
      seg.Text = words;
    }
    ExpectSameCues(ours, theirs, c.name);
  }
}

}  // namespace
}  // namespace vux::vuro
