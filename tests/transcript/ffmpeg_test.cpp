// Subtitle files written here are read back by ffmpeg's own subtitle
// demuxers, which must see the same cues and times.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "vuro/transcript.h"

namespace vux::vuro {
namespace {

class transcriptFFmpegRead : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vux-transcript-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes text to name and returns ffmpeg's SRT rendering of it.
  std::string ThroughFFmpeg(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    base::RunOptions o;
    o.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", p.string(), "-f", "srt", "-"};
    return base::Run(o).out;
  }

  std::filesystem::path dir_;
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

}  // namespace
}  // namespace vux::vuro
