// A fake Gemini on 127.0.0.1 for the highlight benchmark: the speech model
// answers with one sentence every 10 seconds over 5 minutes, the text model
// with a fixed highlight edit. Prints its URL on one line, then serves
// until standard input closes.
#include <iostream>

#include <fmt/format.h>
#include <string>

#include "base/json.h"
#include "support/fake_gemini.h"

int main() {
  using vux::json::Value;
  vux::testsupport::FakeGemini gemini;
  namespace gm = vux::testsupport::gemini;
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
  gemini.Default("gemini-3.5-transcribe", vux::testsupport::GeminiReply::Parts(parts));
  Value ops = Value::array();
  for (int i = 0; i < 8; i++) {
    ops.push_back(Value{{"op", "cut"}, {"start_segment", 3 * i}, {"end_segment", 3 * i + 1}, {"why", "kept"}});
  }
  ops.push_back(Value{{"op", "transition"}, {"type", "xfade"}, {"duration_s", 0.5}});
  ops.push_back(Value{{"op", "text"}, {"content", "Highlights"}, {"anchor_segment", 0}});
  ops.push_back(Value{{"op", "normalize"}});
  gemini.Default("gemini-3-flash-preview", vux::testsupport::GeminiReply::JSON(Value{{"ops", ops}}));
  std::cout << gemini.URL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
