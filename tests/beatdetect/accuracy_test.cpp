// Beat detection on generated music: click tracks, drum patterns (straight
// and swung), a bed of plucked chords, some after a stretch of silence.
// The fitted grid's tempo is within 2 % of the truth; every tracked beat is
// within 50 ms of a true beat; the beat track's own tempo (a whole number of
// 10 ms frames per beat) is the tempo or half of it, the halves counted as
// octave errors.
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/files.h"
#include "beatdetect/beatdetect.h"
#include "beatdetect/tracks.h"
#include "support/media.h"

namespace vux::beatdetect {
namespace {

using testtracks::Style;
using testtracks::Track;

bool within(double got, double want, double share) { return std::abs(got - want) <= share * want; }

TEST(BeatAccuracy, GeneratedTracks) {
  const Track tracks[] = {
      {Style::Click, 60, 0, 10},   {Style::Click, 95, 0, 10},   {Style::Click, 190, 0, 8},
      {Style::Drums, 128, 0, 8},   {Style::Drums, 172, 1.5, 9}, {Style::Swing, 100, 0, 10},
      {Style::Swing, 150, 2, 10},  {Style::Tonal, 84, 0, 10},   {Style::Tonal, 120, 1, 9},
  };
  base::TempDir dir("vux-beat-accuracy-*");
  int gridOctaves = 0, trackOctaves = 0;
  for (size_t i = 0; i < std::size(tracks); i++) {
    const Track& tr = tracks[i];
    const std::string name = fmt::format("{} {} BPM, {} s lead", testtracks::StyleName(tr.style), tr.bpm, tr.lead);
    const std::string path = dir.path() + fmt::format("/track{}.wav", i);
    testtracks::Make(testsupport::media::FFmpeg(), tr, path);
    Result r = AnalyzeFrom(Context::Background(), testsupport::media::FFmpeg(), path, tr.seconds, 0);
    std::printf("%s: beat track %.2f BPM, grid %.2f BPM, %zu beats\n", name.c_str(), r.BPM,
                r.Grid ? r.Grid->BPM : 0.0, r.Beats.size());

    ASSERT_TRUE(r.Grid) << name;
    if (within(r.Grid->BPM, 2 * tr.bpm, 0.02) || within(r.Grid->BPM, tr.bpm / 2, 0.02)) gridOctaves++;
    EXPECT_TRUE(within(r.Grid->BPM, tr.bpm, 0.02)) << name << ": grid " << r.Grid->BPM;
    EXPECT_GE(r.Grid->Confidence, 0.5) << name;

    if (within(r.BPM, tr.bpm / 2, 0.02)) {
      trackOctaves++;
    } else {
      EXPECT_TRUE(within(r.BPM, tr.bpm, 0.02)) << name << ": beat track " << r.BPM;
    }
    std::vector<double> truth = testtracks::Beats(tr);
    EXPECT_GE(r.Beats.size(), truth.size() / 2 - 1) << name;
    for (double b : r.Beats) {
      double nearest = 1e9;
      for (double t : truth) nearest = std::min(nearest, std::abs(b - t));
      EXPECT_LE(nearest, 0.05) << name << ": beat at " << b;
    }
    // Nothing is found in the leading silence.
    if (!r.Beats.empty()) {
      EXPECT_GE(r.Beats.front(), tr.lead - 0.05) << name;
    }
  }
  EXPECT_EQ(gridOctaves, 0);
  std::printf("beat-track tempo at half the true tempo: %d of %zu tracks\n", trackOctaves, std::size(tracks));
  RecordProperty("beat_track_octave_errors", trackOctaves);
}

}  // namespace
}  // namespace vux::beatdetect
