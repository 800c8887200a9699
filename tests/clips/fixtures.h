// What the clips tests share: the talking video made once per binary, a
// render setup writing into a fresh folder, and lists of what callbacks saw.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "highlight/clips/clips.h"
#include "support/media.h"
#include "transcribe/fixtures.h"

namespace vux::highlight::testing {

// The talking video's transcript as three spoken stretches of it.
inline vuro::Transcript talkTranscript() {
  vuro::Transcript t;
  t.Language = "en";
  t.Segments.push_back({0.2, 2.0, "Speaker 1", "Hello and welcome to the show.", {}});
  t.Segments.push_back({2.2, 4.0, "Speaker 2", "Today we ship the product demo.", {}});
  t.Segments.push_back({4.2, 6.0, "Speaker 1", "Thanks for watching.", {}});
  return t;
}

inline vuro::ClipSpec shortSpec(int rank, double start, double end, std::string title) {
  vuro::ClipSpec s;
  s.Rank = rank;
  s.StartIdx = -1;
  s.EndIdx = -1;
  s.StartS = start;
  s.EndS = end;
  s.Title = std::move(title);
  s.Hook = "Why it grabs.";
  s.Keywords = {"product demo"};
  return s;
}

struct StageCall {
  std::string name;
  int i = 0;
  int n = 0;
  bool operator==(const StageCall&) const = default;
};

// A clips folder, the render settings, and what the callbacks were given.
struct ClipsSetup {
  base::TempDir dir{"vux-clips-*"};
  std::string out = dir.Join("out");
  std::string source = speech().video();
  std::vector<std::string> progress;
  std::vector<StageCall> stages;
  std::vector<ClipResult> seen;
  Progressf print = [this](const std::string& s) { progress.push_back(s); };
  StageFunc stage = [this](const std::string& n, int i, int c) { stages.push_back({n, i, c}); };
  ClipFunc onClip = [this](const ClipResult& r) { seen.push_back(r); };
  RenderClipOpts opts;
  ClipsRequest req;

  ClipsSetup() {
    opts.FFmpeg = testsupport::media::FFmpeg();
    opts.Progress = print;
    opts.TitlesViaASS = true;
    req.SourcePath = source;
    req.Aspect = "source";
  }
  bool saw(const std::string& line) const {
    return std::find(progress.begin(), progress.end(), line) != progress.end();
  }
  bool exists(const std::string& name) const {
    try {
      base::Stat(base::filepath::Join(out, name));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

}  // namespace vux::highlight::testing
