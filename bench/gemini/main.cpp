// A fake Gemini on 127.0.0.1 for the benchmarks of the one-shot runs. Prints
// its URL on one line, then serves until standard input closes.
//
//   gemini_bench_fake highlight
//     the speech model answers with one sentence every 10 seconds over 5
//     minutes, the text model with a fixed highlight edit.
//   gemini_bench_fake clips DIR SECONDS
//     writes DIR/speech.wav, spoken sentences repeated over SECONDS; the
//     speech model answers with their transcript, the text model picks five
//     clips spread over it.
#include <cmath>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "support/fake_gemini.h"
#include "support/speech.h"

namespace {

using vux::json::Value;
using vux::testsupport::GeminiReply;
namespace gm = vux::testsupport::gemini;
namespace speech = vux::testsupport::speech;

const char* kSpeechModel = "gemini-3.5-transcribe";
const char* kTextModel = "gemini-3-flash-preview";

void highlight(vux::testsupport::FakeGemini& gemini) {
  std::vector<Value> parts;
  const std::vector<std::string> words = {"every", "piece", "ends", "where", "the", "speaker", "is", "quiet"};
  for (int at = 0; at < 300; at += 10) {
    std::vector<gm::Word> timed;
    std::string text;
    for (size_t i = 0; i < words.size(); i++) {
      timed.push_back({words[i], fmt::format("{}s", at + 0.1 + double(i)), fmt::format("{}s", at + 1.0 + double(i))});
      text += (i ? " " : "") + words[i];
    }
    parts.push_back(gm::TranscriptionPart(text, timed, "spk_0", "en-US"));
  }
  gemini.Default(kSpeechModel, GeminiReply::Parts(parts));
  Value ops = Value::array();
  for (int i = 0; i < 8; i++) {
    ops.push_back(Value{{"op", "cut"}, {"start_segment", 3 * i}, {"end_segment", 3 * i + 1}, {"why", "kept"}});
  }
  ops.push_back(Value{{"op", "transition"}, {"type", "xfade"}, {"duration_s", 0.5}});
  ops.push_back(Value{{"op", "text"}, {"content", "Highlights"}, {"anchor_segment", 0}});
  ops.push_back(Value{{"op", "normalize"}});
  gemini.Default(kTextModel, GeminiReply::JSON(Value{{"ops", ops}}));
}

void clips(vux::testsupport::FakeGemini& gemini, const std::string& dir, double seconds) {
  const double repeat = speech::RepeatSeconds();
  const int repeats = static_cast<int>(std::ceil(seconds / repeat));
  speech::Audio(dir, repeats, "speech.wav");
  // Three segments a repeat; only the repeats that end inside the video.
  const int whole = static_cast<int>(seconds / repeat);
  gemini.Default(kSpeechModel, speech::TranscriptionReply(whole));
  // Five picks of two repeats each (about 20 seconds), spread evenly.
  const int segments = 3 * whole;
  Value picks = Value::array();
  for (int i = 0; i < 5; i++) {
    const int start = i * segments / 5;
    picks.push_back(Value{{"start_segment", start},
                          {"end_segment", std::min(start + 5, segments - 1)},
                          {"title", fmt::format("Moment {}", i + 1)},
                          {"hook", "Every piece ends where the speaker is quiet."},
                          {"keywords", Value::array({"quiet", "pieces"})}});
  }
  gemini.Default(kTextModel, GeminiReply::JSON(Value{{"clips", picks}}));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  vux::testsupport::FakeGemini gemini;
  if (mode == "highlight" && argc == 2) {
    highlight(gemini);
  } else if (mode == "clips" && argc == 4) {
    clips(gemini, argv[2], std::stod(argv[3]));
  } else {
    std::cerr << "usage: gemini_bench_fake highlight | gemini_bench_fake clips DIR SECONDS\n";
    return 2;
  }
  std::cout << gemini.URL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
