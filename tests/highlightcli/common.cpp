/*
 * Builds the media, model answers and command environment that the highlight command tests share.
 * The media is generated on first use and kept for the whole process, while each Env gets its own
 * home directory and points TMPDIR into it.
 */
#include "highlightcli/common.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/media.h"
#include "support/speech.h"

namespace vux::highlightcli {

using json::Value;

Fixtures& fixtures() {
  // Destroyed at exit, so the media directory goes with the test process.
  static Fixtures f = [] {
    Fixtures x;
    x.talk = testsupport::speech::Video(x.dir.path(), 1, "talk.mp4");
    testsupport::media::VideoSpec noAudio;
    noAudio.audio = false;
    x.mute = testsupport::media::Video(x.dir.path(), noAudio, "mute.mp4");
    x.bed = testsupport::media::Tone(x.dir.path(), 14, 10000, "bed.wav");
    return x;
  }();
  return f;
}

Value cutOp(int start, int end, const std::string& why) {
  Value v = {{"op", "cut"}, {"start_segment", start}, {"end_segment", end}};
  // The key is left out when there is no reason text, so an answer without "why" can be tested
  // too.
  if (!why.empty()) v["why"] = why;
  return v;
}

Value answer(const std::vector<Value>& ops) { return Value{{"ops", Value(ops)}}; }

Env::Env() : GeminiCLI(kKey) {
  fixtures();
  box.SetEnv("TMPDIR", box.Home());
}

std::vector<std::string> Env::Prompts() const {
  std::vector<std::string> out;
  for (const Value& b : gemini.GenerateBodies(kModel)) out.push_back(b["contents"][0]["parts"][0]["text"]);
  return out;
}

double Duration(const std::string& path) {
  base::RunOptions o;
  // The csv=p=0 format prints the bare number without a section name, which std::stod can parse
  // directly.
  o.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path};
  return std::stod(base::Run(o).out);
}

}  // namespace vux::highlightcli
