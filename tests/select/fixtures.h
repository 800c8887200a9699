// What the clip, side and card selection tests share: a Gemini access
// source aimed at the fake (from the transcription tests), transcripts of
// ten-second segments, the progress lines of a run, and the text of one
// request.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "highlight/select/select.h"
#include "transcribe/fixtures.h"

namespace vux::highlight::testing {

// The model the selection calls are made with.
inline const std::string kModel = "gemini-3-flash-preview";

// n segments of ten seconds each: "Segment i says something." by "Speaker
// 1" and "Speaker 2" in turn (no labels when speakers is false).
inline vuro::Transcript tenSecondSegments(int n, bool speakers = true) {
  vuro::Transcript t;
  t.Language = "en";
  for (int i = 0; i < n; i++) {
    t.Segments.push_back(vuro::TranscriptSegment{i * 10.0, i * 10.0 + 10, speakers ? fmt::format("Speaker {}", i % 2 + 1) : "",
                                                 fmt::format("Segment {} says something.", i), {}});
  }
  return t;
}

// A fake Gemini, a source for it, and the progress lines of the run.
struct SelectRun {
  FakeGemini g;
  std::shared_ptr<geminiaccess::Source> src = sourceFor(g);
  std::vector<std::string> progress;
  Progressf print = [this](const std::string& s) { progress.push_back(s); };

  // The text part of the index-th request body (of any model).
  std::string promptOf(size_t index, size_t part = 0) const {
    const std::vector<json::Value> bodies = g.GenerateBodies();
    if (index >= bodies.size()) return "";
    return bodies[index]["contents"][0]["parts"][part]["text"].get<std::string>();
  }
  bool saw(const std::string& line) const {
    return std::find(progress.begin(), progress.end(), line) != progress.end();
  }
};

}  // namespace vux::highlight::testing
